// What the entry panel's three tabs share: the master password (its field stays mounted across
// tabs), the create tab's confirmation, and the message next to a field.
import { useEffect, useRef, useState, type Dispatch, type ReactNode, type SetStateAction } from 'react';
import type { EntryField, FieldProblem } from '../../logic/entryForm';
import type { Phase } from '../../logic/types';

export interface EntryForm {
  password: string;
  setPassword(value: string): void;
  confirm: string;
  setConfirm(value: string): void;
  showPassword: boolean;
  setShowPassword: Dispatch<SetStateAction<boolean>>;
  setProblem(problem: FieldProblem | null): void;
  /** Shows a rule's message next to its field and puts the cursor there. */
  refuse(found: FieldProblem): void;
  fieldError(field: EntryField): ReactNode;
  invalid(field: EntryField): { 'aria-invalid'?: boolean; 'aria-describedby'?: string };
}

export function useEntryForm(phase: Phase, busy: boolean, setStatus: (text: string) => void): EntryForm {
  const [password, setPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const [showPassword, setShowPassword] = useState(false);
  const [problem, setProblem] = useState<FieldProblem | null>(null);

  // A tab change empties the passwords and the field messages; the end of a check
  // (checking -> unlock) keeps what was typed.
  const previousPhase = useRef(phase);
  useEffect(() => {
    if (previousPhase.current !== 'checking') {
      setPassword('');
      setConfirm('');
    }
    setProblem(null);
    previousPhase.current = phase;
  }, [phase]);
  // The password field stays mounted across tabs, so its autoFocus does not run again: arriving
  // at the unlock form (after creating a vault, say) puts the cursor there once nothing is busy.
  const focusPasswordPending = useRef(false);
  useEffect(() => {
    if (phase === 'unlock') focusPasswordPending.current = true;
  }, [phase]);
  useEffect(() => {
    if (!focusPasswordPending.current || busy || phase !== 'unlock') return;
    focusPasswordPending.current = false;
    document.getElementById('entry-password')?.focus();
  }, [phase, busy]);

  const fieldError = (field: EntryField) =>
    problem?.field === field ? (
      <span id={`entry-${field}-error`} className="field-error" role="alert">
        {problem.message}
      </span>
    ) : null;
  const invalid = (field: EntryField) =>
    problem?.field === field ? { 'aria-invalid': true, 'aria-describedby': `entry-${field}-error` } : {};

  // Rule messages stand next to their field; the status line keeps what the core answered.
  const refuse = (found: FieldProblem) => {
    setProblem(found);
    setStatus('');
    document.getElementById(`entry-${found.field}`)?.focus();
  };

  return {
    password,
    setPassword,
    confirm,
    setConfirm,
    showPassword,
    setShowPassword,
    setProblem,
    refuse,
    fieldError,
    invalid,
  };
}
