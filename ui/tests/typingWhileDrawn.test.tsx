// @vitest-environment happy-dom
// The record editor's boxes and the health centre's search in a real DOM: what the user typed stays
// in the box and reaches the page, also when a draw of the view (the draft autosave's answer, a sync
// merge's patch, a scan's progress) lands between the box taking the key and the page reading it.
import { act, useState } from 'react';
import { flushSync } from 'react-dom';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, describe, expect, it } from 'vitest';
import type { PasswordHealthApi } from '../src/hooks/usePasswordHealth';
import { readScanAnswer } from '../src/logic/passwordHealth';
import { formFromRecord, setFormField, type RecordForm } from '../src/logic/recordForm';
import type { HealthProgress } from '../src/logic/passwordHealth';
import type { VaultData } from '../src/logic/types';
import { PageContext } from '../src/views/pageContext';
import { HealthCentre } from '../src/views/PasswordHealthView';
import { RecordEditor } from '../src/views/RecordEditor';
import { record, stubPage as page, vault } from './fixtures';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLElement;
let root: Root;

const mount = (element: React.ReactElement) => {
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
  act(() => root.render(<PageContext.Provider value={page}>{element}</PageContext.Provider>));
};

afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

type Box = HTMLInputElement | HTMLTextAreaElement;
const boxOf = (selector: string) => host.querySelector<Box>(selector)!;
// As the browser does for a key: the box's text changes, then its input event goes out.
const setText = (box: Box, text: string) =>
  Object.getOwnPropertyDescriptor(Object.getPrototypeOf(box), 'value')!.set!.call(box, text);
const sendInput = (box: Box) => box.dispatchEvent(new Event('input', { bubbles: true }));

/** Types `text` into the box with `land` drawn before, between or after the key. */
const typeWith = (box: Box, text: string, land: () => void, when: string) =>
  act(() => {
    if (when === 'before') land();
    setText(box, text);
    if (when === 'between') land();
    sendInput(box);
    if (when === 'after') land();
  });

const WHEN = [['before'], ['between'], ['after']];

describe('the record editor while the view is drawn', () => {
  const server = record('r-srv', {
    title: 'db1',
    category_id: 'c-srv',
    template_id: 't-srv',
    tags: ['prod'],
    fields: { title: 'db1', host: 'h1', username: 'root', expire_at: '2027-01-01', notes: 'rack 4', import_工号: 'A1' },
  });
  const before = vault([server]);
  // The draft autosave's answer: the draft joins the vault's list, the editor itself unchanged.
  const withDraft: VaultData = {
    ...before,
    drafts: [
      {
        id: 'd1',
        source_record_id: server.id,
        category_id: server.category_id,
        template_id: server.template_id,
        project_id: '',
        title: 'db1',
        fields: {},
        favorite: false,
        tags: [],
        reminder_enabled: false,
        reminder: null,
        created_at: '2026-01-01T00:00:00Z',
        updated_at: '2026-01-01T00:00:00Z',
        base: null,
      },
    ],
  };

  let land: () => void = () => {};
  let setPassword: (text: string) => void = () => {};
  let form: RecordForm;

  function Frame() {
    const [data, setData] = useState(before);
    const [current, setCurrent] = useState(() => formFromRecord(server, before));
    form = current;
    land = () => flushSync(() => setData((d) => (d === withDraft ? { ...withDraft } : withDraft)));
    setPassword = (text) => flushSync(() => setCurrent((f) => setFormField(f, 'password', text)));
    return (
      <RecordEditor
        vault={data}
        form={current}
        onChange={setCurrent}
        onSave={() => {}}
        onCancel={() => {}}
        onGenerate={() => {}}
        focusField={null}
        saving={false}
        revealSeconds={30}
      />
    );
  }

  // Each kind of box the editor draws: its selector, and where the page keeps its text.
  const boxes: [string, string, (f: RecordForm) => string][] = [
    ['a text field', '[data-field-key="username"]', (f) => f.fields.username],
    ['a password field', '[data-field-key="password"]', (f) => f.fields.password],
    ['a multi-line field', 'textarea[data-field-key="notes"]', (f) => f.fields.notes],
    ['a date field', 'input[data-field-key="expire_at"]', (f) => f.fields.expire_at],
    ['a field beyond the template', '[data-field-key="import_工号"]', (f) => f.fields['import_工号']],
    ['the tags', 'input[placeholder="用逗号分隔"]', (f) => f.tags],
  ];

  describe.each(boxes)('%s', (_, selector, stored) => {
    it.each(WHEN)('keeps the typed text when the answer lands %s the key', (when) => {
      mount(<Frame />);
      const box = boxOf(selector);
      const typed = `${box.value}x`;
      typeWith(box, typed, land, when);
      expect(box.value).toBe(typed);
      expect(stored(form)).toBe(typed);
      // The next key goes on from there.
      typeWith(box, `${typed}y`, land, when);
      expect(box.value).toBe(`${typed}y`);
      expect(stored(form)).toBe(`${typed}y`);
    });
  });

  it('shows a value the page puts in (a generated password) and keeps typing after it', () => {
    mount(<Frame />);
    const box = boxOf('[data-field-key="password"]');
    typeWith(box, 'old', land, 'between');
    act(() => setPassword('Gen-3rated!'));
    expect(box.value).toBe('Gen-3rated!');
    typeWith(box, 'Gen-3rated!9', land, 'between');
    expect(box.value).toBe('Gen-3rated!9');
    expect(form.fields.password).toBe('Gen-3rated!9');
    // The page clearing it clears the box too.
    act(() => setPassword(''));
    expect(box.value).toBe('');
  });
});

describe('the health centre search while a scan is drawn', () => {
  const issue = (n: number, title: string) => ({
    id: `r${n}:password:reused_password:1`,
    issueType: 'reused_password',
    severity: 'high',
    recordId: `r${n}`,
    fieldKey: 'password',
    recordTitle: title,
    username: 'alice@example.com',
    siteOrCategory: 'example.com',
    templateId: 't-web',
    suggestion: '为每个网站使用不同的密码',
    ignored: false,
    ignoredUntil: '',
  });
  const answer = readScanAnswer({
    scannedAt: '2026-12-16T10:00:00Z',
    issues: [issue(1, 'Mail'), issue(2, 'Bank')],
    summary: { score: 50, scoreLabel: '需要改进', counts: { high: 2, reused_password: 2 } },
  });
  const data = vault([record('r1', { title: 'Mail' }), record('r2', { title: 'Bank' })]);
  let land: () => void = () => {};

  function Centre() {
    const [progress, setProgress] = useState<HealthProgress | null>(null);
    land = () => flushSync(() => setProgress((p) => ({ kind: 'local', completed: (p?.completed ?? 0) + 1, total: 9 })));
    const health: PasswordHealthApi = {
      answer,
      running: progress !== null,
      progress,
      breachOutcome: null,
      scan: async () => {},
      checkBreaches: async () => {},
      cancel: () => {},
      ignore: async () => {},
      restore: async () => {},
      saveStaleDays: async () => {},
    };
    return <HealthCentre health={health} vault={data} onOpenRecord={() => {}} onReplacePassword={() => {}} />;
  }
  const listed = () => [...host.querySelectorAll('.issue-title')].map((e) => e.textContent);

  it.each(WHEN)('keeps the typed text and narrows the list when progress lands %s the key', (when) => {
    mount(<Centre />);
    const box = boxOf('input[aria-label="搜索健康问题"]');
    expect(listed()).toEqual(['Mail', 'Bank']);
    typeWith(box, 'bank', land, when);
    expect(box.value).toBe('bank');
    expect(listed()).toEqual(['Bank']);
    typeWith(box, '', land, when);
    expect(box.value).toBe('');
    expect(listed()).toEqual(['Mail', 'Bank']);
  });
});
