// @vitest-environment happy-dom
// The search box in a real DOM: what the user typed stays in the box and filters the list, also when
// a change of the vault (a save's answer) is drawn between the box taking the key and the page
// reading it.
import { act, useState } from 'react';
import { flushSync } from 'react-dom';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { VaultData } from '../src/logic/types';
import { useRecordList } from '../src/views/RecordListPane';
import { SearchBox } from '../src/views/Sidebar';
import { record, vault } from './fixtures';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const before = vault([record('r-mail', { title: 'Mail' }), record('r-bank', { title: 'Bank' })]);
// The save's answer: the edited record patched in, the other record's object kept.
const saved: VaultData = {
  ...before,
  records: [{ ...before.records[0], title: 'Mail edited' }, before.records[1]],
};

let land: (data: VaultData) => void = () => {};

function Frame() {
  const [data, setData] = useState(before);
  land = (next) => flushSync(() => setData(next));
  const records = useRecordList(data, 'records', 'all', null);
  return (
    <>
      <SearchBox search={records.search} onSearch={records.setSearch} />
      <ul>
        {records.list.map((r) => (
          <li key={r.id}>{r.title}</li>
        ))}
      </ul>
    </>
  );
}

let host: HTMLElement;
let root: Root;
const box = () => host.querySelector<HTMLInputElement>('input[aria-label="搜索记录"]')!;
const listed = () => [...host.querySelectorAll('li')].map((li) => li.textContent);
// As the browser does for a key: the box's text changes, then its input event goes out.
const setText = (text: string) =>
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(box(), text);
const sendInput = () => box().dispatchEvent(new Event('input', { bubbles: true }));

beforeEach(() => {
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
  act(() => root.render(<Frame />));
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

describe('the search box while a save answers', () => {
  it.each([
    ['before the key', 'before'],
    ['between the box taking the key and the page reading it', 'between'],
    ['after the key', 'after'],
  ])('keeps the typed text and its list when the answer lands %s', (_, when) => {
    expect(listed()).toEqual(['Mail', 'Bank']);
    act(() => {
      if (when === 'before') land(saved);
      setText('bank');
      if (when === 'between') land(saved);
      sendInput();
      if (when === 'after') land(saved);
    });
    expect(box().value).toBe('bank');
    expect(listed()).toEqual(['Bank']);
    // The next key narrows from there.
    act(() => {
      setText('bankx');
      sendInput();
    });
    expect(box().value).toBe('bankx');
    expect(listed()).toEqual([]);
  });

  it('a cleared box lists every record again, the edited one as saved', () => {
    act(() => {
      setText('mail');
      sendInput();
    });
    act(() => {
      setText('');
      land(saved);
      sendInput();
    });
    expect(box().value).toBe('');
    expect(listed()).toEqual(['Mail edited', 'Bank']);
  });
});
