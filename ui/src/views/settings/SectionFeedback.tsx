import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { isStickyStatus } from '../../logic/status';
import { PageContext, usePage } from '../pageContext';

/**
 * One settings section's body. What its controls report goes to the status bar as before; an error
 * also stays in the section itself, whole, right below the section's controls, until the section
 * reports something else.
 */
/** Sections that show every error at the step it belongs to: no second line below all steps. */
const ERRORS_AT_THEIR_STEP = new Set(['import-export']);

export function SectionFeedback({ section, children }: { section: string; children: ReactNode }) {
  const page = usePage();
  const [error, setError] = useState('');
  const errorRef = useRef<HTMLParagraphElement>(null);
  const setStatus = page.setStatus;
  const scoped = useMemo(
    () => ({
      ...page,
      setStatus(text: string) {
        setStatus(text);
        if (!ERRORS_AT_THEIR_STEP.has(section)) setError(text !== '' && isStickyStatus(text) ? text : '');
      },
    }),
    [page, setStatus, section],
  );
  useEffect(() => {
    if (error !== '') errorRef.current?.scrollIntoView?.({ block: 'nearest' });
  }, [error]);
  return (
    <PageContext.Provider value={scoped}>
      {children}
      {error !== '' && (
        <p ref={errorRef} className="form-error" role="alert" data-testid={`settings-error-${section}`}>
          {error}
        </p>
      )}
    </PageContext.Provider>
  );
}
