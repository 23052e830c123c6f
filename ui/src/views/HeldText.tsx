// Text boxes that hold their own text. A controlled box is written back to the page's value on
// every draw of its view, so a draw landing between the box taking a key and the page reading its
// input event (the draft autosave's answer, a sync patch, a scan's progress) puts the older text
// back, and the key is lost. These boxes take the page's value only when the page changed it
// (a generated password, a template change), not when it still holds what the box last reported.
import {
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type ChangeEvent,
  type InputHTMLAttributes,
  type TextareaHTMLAttributes,
} from 'react';

// Before the paint in the window; the views drawn as markup (tests) have no DOM to write to.
const useBeforePaint = typeof document === 'undefined' ? useEffect : useLayoutEffect;

function useHeldText<T extends HTMLInputElement | HTMLTextAreaElement>(value: string) {
  const box = useRef<T>(null);
  const [initial] = useState(value);
  const reported = useRef(value);
  useBeforePaint(() => {
    const el = box.current;
    if (value === reported.current) return;
    reported.current = value;
    if (el && el.value !== value) el.value = value;
  }, [value]);
  const report = (e: ChangeEvent<T>) => {
    reported.current = e.target.value;
  };
  return { box, initial, report };
}

type InputProps = Omit<InputHTMLAttributes<HTMLInputElement>, 'value' | 'defaultValue' | 'onChange'> & {
  value: string;
  onChange(e: ChangeEvent<HTMLInputElement>): void;
};

type TextAreaProps = Omit<TextareaHTMLAttributes<HTMLTextAreaElement>, 'value' | 'defaultValue' | 'onChange'> & {
  value: string;
  onChange(e: ChangeEvent<HTMLTextAreaElement>): void;
};

export function HeldInput({ value, onChange, ...rest }: InputProps) {
  const { box, initial, report } = useHeldText<HTMLInputElement>(value);
  return (
    <input
      {...rest}
      ref={box}
      defaultValue={initial}
      onChange={(e) => {
        report(e);
        onChange(e);
      }}
    />
  );
}

export function HeldTextArea({ value, onChange, ...rest }: TextAreaProps) {
  const { box, initial, report } = useHeldText<HTMLTextAreaElement>(value);
  return (
    <textarea
      {...rest}
      ref={box}
      defaultValue={initial}
      onChange={(e) => {
        report(e);
        onChange(e);
      }}
    />
  );
}
