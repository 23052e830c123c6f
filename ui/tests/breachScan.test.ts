import { describe, expect, it } from 'vitest';
import {
  breachRequest,
  breachRunLine,
  breachFailedLine,
  breachOutcomeAfterError,
  breachShownLine,
  BREACH_RUNNING,
  BREACH_STOPPED,
  exposureLine,
  readBreachAnswer,
  runBreachPages,
  type BreachPageAnswer,
} from '../src/logic/breachScan';
import { progressText, readProgress } from '../src/logic/passwordHealth';

const page = (extra: Partial<BreachPageAnswer>): BreachPageAnswer => ({
  checkedAt: '2026-12-16T10:00:00Z',
  totalFields: 250,
  processedFields: 100,
  nextOffset: null,
  breachedFields: 0,
  failedFields: 0,
  skippedFields: 0,
  lastCheckedAt: '',
  ...extra,
});

describe('breach check requests', () => {
  it('sends the page size 100 and 30 days, with the record only for "selected"', () => {
    expect(JSON.stringify(breachRequest(200, 'unchecked', 'r1'))).toBe(
      '{"offset":200,"limit":100,"scope":"unchecked","recordId":"","staleDays":30,"seriesStartedAt":""}',
    );
    expect(breachRequest(0, 'selected', 'r1')).toEqual({
      offset: 0,
      limit: 100,
      scope: 'selected',
      recordId: 'r1',
      staleDays: 30,
      seriesStartedAt: '',
    });
    expect(breachRequest(100, 'expired', '', '2025-03-04T05:06:07Z').seriesStartedAt).toBe('2025-03-04T05:06:07Z');
  });
});

describe('following the pages of a check', () => {
  // A core that answers pages of 100 over `total` fields, recording the offsets asked for.
  const core = (total: number, extra: (offset: number) => Partial<BreachPageAnswer> = () => ({})) => {
    const offsets: number[] = [];
    const starts: string[] = [];
    const call = async (offset: number, seriesStartedAt: string) => {
      offsets.push(offset);
      starts.push(seriesStartedAt);
      const end = Math.min(offset + 100, total);
      return page({
        checkedAt: `2025-03-04T05:06:0${offsets.length}Z`,
        totalFields: total,
        processedFields: end - offset,
        nextOffset: offset + 100 < total ? offset + 100 : null,
        ...extra(offset),
      });
    };
    return { offsets, starts, call };
  };

  it('asks from 0, then from each nextOffset, and stops after the page whose nextOffset is null', async () => {
    const { offsets, starts, call } = core(250, (offset) => ({
      breachedFields: offset === 100 ? 2 : 0,
      failedFields: 1,
    }));
    const totals = await runBreachPages(call);
    expect(offsets).toEqual([0, 100, 200]);
    // Every later page carries the first page's time, which keeps the series' selection.
    expect(starts).toEqual(['', '2025-03-04T05:06:01Z', '2025-03-04T05:06:01Z']);
    expect(totals).toEqual({
      pages: 3,
      totalFields: 250,
      processedFields: 250,
      breachedFields: 2,
      failedFields: 3,
      skippedFields: 0,
      lastCheckedAt: '',
    });
  });

  it('makes one call when there is nothing to check', async () => {
    const { offsets, call } = core(0);
    expect(await runBreachPages(call)).toMatchObject({ pages: 1, processedFields: 0 });
    expect(offsets).toEqual([0]);
  });

  it('ends with the cancel text when stopped between two pages, without asking for the next one', async () => {
    const { offsets, call } = core(250);
    let stop = false;
    const run = runBreachPages(
      async (offset, started) => {
        const answer = await call(offset, started);
        stop = true; // the user pressed 取消 while this page was on its way back
        return answer;
      },
      () => stop,
    );
    await expect(run).rejects.toThrow('breach_scan_cancelled');
    expect(offsets).toEqual([0]);
  });

  it('passes a rejected page on unchanged (the core stops a page it cancels itself)', async () => {
    await expect(
      runBreachPages(async () => {
        throw new Error('breach_scan_stale');
      }),
    ).rejects.toThrow('breach_scan_stale');
  });

  it.each([
    ['an answer that does not move on', page({ nextOffset: 0 })],
    ['an answer without nextOffset', { ...page({}), nextOffset: undefined }],
    ['an answer that is not an object', 'done'],
  ])('refuses %s instead of asking forever', async (_, answer) => {
    let calls = 0;
    const run = runBreachPages(async () => {
      calls += 1;
      return answer;
    });
    await expect(run).rejects.toThrow('breach_scan_response_invalid');
    expect(calls).toBe(1);
  });

  it('reads the answer, counting unreadable numbers as 0', () => {
    expect(
      readBreachAnswer({
        checkedAt: '2026-12-16T10:00:00Z',
        totalFields: 3,
        processedFields: 3,
        nextOffset: null,
        breachedFields: 1,
        failedFields: -1,
      }),
    ).toEqual(page({ totalFields: 3, processedFields: 3, breachedFields: 1 }));
    expect(readBreachAnswer({ nextOffset: 1.5 })).toBeNull();
    expect(readBreachAnswer([0, 1])).toBeNull();
  });
});

describe('how a check ended', () => {
  it.each([
    ['breach_scan_cancelled', false, '扫描已取消', BREACH_STOPPED],
    ['anything', true, '健康检查暂时失败，请稍后重试', BREACH_STOPPED],
    ['rate limited', false, '泄露检查暂时不可用，请稍后重试', breachFailedLine('泄露检查暂时不可用，请稍后重试')],
    ['vault locked', false, '保险箱已锁定', breachFailedLine('保险箱已锁定')],
  ])('%s (stop asked: %s) says %s and shows a stop', (error, asked, status, line) => {
    const ended = breachOutcomeAfterError(error, asked);
    expect(ended.status).toBe(status);
    expect(ended.outcome).toEqual({ kind: 'stopped', line });
    expect(line).toContain('已停止');
  });

  it('shows a running check, then a stop over any older result, then the stored results once done', () => {
    const summary = { breachScanComplete: true, passwordBreachedFields: 0, passwordUnknownFields: 0 } as never;
    expect(breachShownLine(true, null, summary)).toBe(BREACH_RUNNING);
    expect(breachShownLine(false, { kind: 'stopped', line: BREACH_STOPPED }, summary)).toBe(BREACH_STOPPED);
    expect(breachShownLine(false, { kind: 'done', line: 'x' }, summary)).toBe('未在当前已知泄露数据源中发现此密码。');
    expect(breachShownLine(false, null, undefined)).toBe('尚未检查，当前状态未知。');
    const three = { ...(summary as object), analyzedPasswordFields: 3 } as never;
    expect(breachShownLine(false, null, three)).toBe('未在当前已知泄露数据源中发现这 3 个密码。');
  });
});

describe('progress and result lines', () => {
  it('follows the progress event of the check', () => {
    expect(progressText(readProgress({ completed: 1, kind: 'breach', total: 3 }))).toBe('正在检查密码泄露 1/3');
  });

  it.each([
    [{ processedFields: 0 }, '没有需要检查的密码字段。'],
    [
      { processedFields: 0, skippedFields: 3, lastCheckedAt: '' },
      '3 个密码字段都已检查过，本次没有需要检查的密码。如需重新检查，请选择“全部密码字段”。',
    ],
    [
      { processedFields: 1, breachedFields: 1, failedFields: 1 },
      '已确认 1 个密码出现在已知泄露密码库中，请查看下方问题并尽快处理。',
    ],
    [{ processedFields: 2, failedFields: 1 }, '部分密码因网络、限流或数据源异常而无法确认，请稍后重试。'],
    [{ processedFields: 2 }, '未在当前已知泄露数据源中发现这 2 个密码。'],
    [{ processedFields: 1 }, '未在当前已知泄露数据源中发现此密码。'],
  ])('after a run with %o says %s', (extra, line) => {
    expect(
      breachRunLine({
        pages: 1,
        totalFields: 2,
        breachedFields: 0,
        failedFields: 0,
        skippedFields: 0,
        lastCheckedAt: '',
        ...extra,
      }),
    ).toBe(line);
  });

  it("shows a finding's breach, data and check time, and nothing for local findings", () => {
    const time = (iso: string) => `<${iso}>`;
    expect(
      exposureLine(
        {
          exposure: {
            breachName: 'Adobe',
            breachTitle: '',
            breachDate: '2013-10-04',
            dataClasses: ['Email addresses', 'Passwords'],
            occurrenceCount: null,
            checkedAt: '2026-12-16T10:00:00Z',
          },
        },
        time,
      ),
    ).toBe('Adobe（2013-10-04） · Email addresses、Passwords · <2026-12-16T10:00:00Z>');
    expect(exposureLine({ exposure: { breachTitle: 'Adobe', breachName: 'adobe', dataClasses: [3] } }, time)).toBe(
      'Adobe',
    );
    expect(exposureLine({ exposure: null }, time)).toBe('');
  });
});
