// A date field that looks empty while it is empty. WebKitGTK draws an empty native date input
// as today's date in grey, which reads as a stored date; here the value is a text box for
// YYYY-MM-DD (typed as ever) and the calendar button opens the native picker of a date input
// that is never drawn.
import { useRef, type InputHTMLAttributes } from 'react';
import { isDateText, normalizeDateText } from '../logic/dateText';
import { HeldInput } from './HeldText';
import { Icon } from './Icon';

type TextProps = Omit<InputHTMLAttributes<HTMLInputElement>, 'type' | 'value' | 'onChange' | 'onBlur'>;

interface Props extends TextProps {
  value: string;
  onChange(value: string): void;
  /** Names the calendar button ("选择<label>"). */
  label: string;
}

export const DATE_PLACEHOLDER = '年-月-日';

export function DateInput({ value, onChange, label, placeholder, className, ...rest }: Props) {
  const picker = useRef<HTMLInputElement>(null);
  const openPicker = () => {
    const native = picker.current;
    if (!native) return;
    try {
      native.showPicker();
    } catch {
      native.focus();
    }
  };
  return (
    <span className="date-input">
      <HeldInput
        {...rest}
        type="text"
        inputMode="numeric"
        autoComplete="off"
        spellCheck={false}
        className={className}
        value={value}
        placeholder={placeholder && placeholder.trim() !== '' ? placeholder : DATE_PLACEHOLDER}
        aria-invalid={!isDateText(value) || undefined}
        title={isDateText(value) ? undefined : '日期请写成 年-月-日，例如 2025-03-04'}
        onChange={(e) => onChange(e.target.value)}
        onBlur={(e) => {
          const normal = normalizeDateText(e.target.value);
          if (normal !== e.target.value) onChange(normal);
        }}
      />
      <span className="date-picker">
        <button
          type="button"
          className="small icon-button"
          aria-label={`选择${label}`}
          title="打开日历"
          onClick={openPicker}
        >
          <Icon name="calendar" />
        </button>
        <input
          ref={picker}
          type="date"
          className="date-picker-native"
          tabIndex={-1}
          aria-hidden="true"
          value={isDateText(value) ? value : ''}
          onChange={(e) => {
            if (e.target.value !== '') onChange(e.target.value);
          }}
        />
      </span>
    </span>
  );
}
