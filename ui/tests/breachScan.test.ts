import { describe, expect, it } from 'vitest';
import {
  accountBreachRequest,
  accountResultLine,
  breachRequest,
  breachRunLine,
  exposureLine,
  mapAccountBreachError,
  readBreachAnswer,
  runBreachPages,
  type BreachPageAnswer,
} from '../src/logic/breachScan';
import {
  apiKeyConfigured,
  exposureFormFrom,
  exposureFormRefusal,
  exposureSettingsArgs,
  mapExposureSettingsError,
  remindDays,
  type ExposureForm,
} from '../src/logic/credentialExposure';
import { mapHealthScanError } from '../src/logic/errors';
import { progressText, readProgress, readScanAnswer } from '../src/logic/passwordHealth';
import { vault } from './fixtures';

const page = (extra: Partial<BreachPageAnswer>): BreachPageAnswer => ({
  checkedAt: '2026-12-16T10:00:00Z',
  totalFields: 250,
  processedFields: 100,
  nextOffset: null,
  breachedFields: 0,
  failedFields: 0,
  ...extra,
});

describe('breach check requests', () => {
  it('sends the page size 100 and 30 days, with the record only for "selected"', () => {
    expect(JSON.stringify(breachRequest(200, 'unchecked', 'r1'))).toBe(
      '{"offset":200,"limit":100,"scope":"unchecked","recordId":"","staleDays":30}',
    );
    expect(breachRequest(0, 'selected', 'r1')).toEqual({
      offset: 0,
      limit: 100,
      scope: 'selected',
      recordId: 'r1',
      staleDays: 30,
    });
    expect(JSON.stringify(accountBreachRequest(100))).toBe('{"offset":100,"limit":100,"recordId":""}');
  });
});

describe('following the pages of a check', () => {
  // A core that answers pages of 100 over `total` fields, recording the offsets asked for.
  const core = (total: number, extra: (offset: number) => Partial<BreachPageAnswer> = () => ({})) => {
    const offsets: number[] = [];
    const call = async (offset: number) => {
      offsets.push(offset);
      const end = Math.min(offset + 100, total);
      return page({
        totalFields: total,
        processedFields: end - offset,
        nextOffset: offset + 100 < total ? offset + 100 : null,
        ...extra(offset),
      });
    };
    return { offsets, call };
  };

  it('asks from 0, then from each nextOffset, and stops after the page whose nextOffset is null', async () => {
    const { offsets, call } = core(250, (offset) => ({ breachedFields: offset === 100 ? 2 : 0, failedFields: 1 }));
    const totals = await runBreachPages(call);
    expect(offsets).toEqual([0, 100, 200]);
    expect(totals).toEqual({ pages: 3, totalFields: 250, processedFields: 250, breachedFields: 2, failedFields: 3 });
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
      async (offset) => {
        const answer = await call(offset);
        stop = true; // the user pressed 取消 while this page was on its way back
        return answer;
      },
      () => stop,
      'account_breach_scan_cancelled',
    );
    await expect(run).rejects.toThrow('account_breach_scan_cancelled');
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

describe('progress and result lines', () => {
  it('follows the progress event of either check', () => {
    expect(progressText(readProgress({ completed: 1, kind: 'breach', total: 3 }))).toBe('正在检查密码泄露 1/3');
    expect(progressText(readProgress({ completed: 2, kind: 'account_breach', total: 4 }))).toBe('正在检查账号泄露 2/4');
  });

  it.each([
    [{ processedFields: 0 }, '没有需要检查的密码字段。'],
    [
      { processedFields: 1, breachedFields: 1, failedFields: 1 },
      '已确认 1 个密码出现在已知泄露密码库中，请查看下方问题并尽快处理。',
    ],
    [{ processedFields: 2, failedFields: 1 }, '部分密码因网络、限流或数据源异常而无法确认，请稍后重试。'],
    [{ processedFields: 2 }, '未在当前已知泄露数据源中发现此密码。'],
  ])('after a run with %o says %s', (extra, line) => {
    expect(breachRunLine({ pages: 1, totalFields: 2, breachedFields: 0, failedFields: 0, ...extra })).toBe(line);
  });

  it.each([
    [{}, '尚未检查账号，当前状态未知。'],
    [
      { accountBreachScanComplete: true, accountBreachedFields: 2, accountUnknownFields: 1 },
      '已确认 2 个账号出现在已知泄露事件中，请查看下方问题并尽快处理。',
    ],
    [
      { accountBreachScanComplete: true, accountUnknownFields: 1 },
      '部分账号因网络、限流或数据源异常而无法确认，请稍后重试。',
    ],
    [{ accountBreachScanComplete: true }, '未在当前已知泄露数据源中发现这些账号。'],
  ])('the account line for %o is %s', (summary, line) => {
    expect(accountResultLine(readScanAnswer({ summary }).summary)).toBe(line);
  });

  it.each([
    ['account_breach_disabled', '账号泄露检查未开启，请先在检查设置中开启。'],
    ['account_breach_api_key_missing', '账号泄露检查需要有效的 API 密钥，请在检查设置中填写。'],
    ['account_breach_scan_cancelled', '扫描已取消'],
    ['account_breach_scan_stale', '扫描期间记录发生变化，请重新检查'],
    ['account_breach_provider_unavailable', '健康检查暂时失败，请稍后重试'],
  ])('maps the account check error %s', (error, message) => {
    expect(mapAccountBreachError(error, mapHealthScanError)).toBe(message);
  });

  it("shows a finding's breach, data, count and check time, and nothing for local findings", () => {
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
    ).toBe('泄露事件：Adobe（2013-10-04） · 泄露数据：Email addresses、Passwords · 检查于 <2026-12-16T10:00:00Z>');
    expect(exposureLine({ exposure: { occurrenceCount: 12 } }, time)).toBe('出现 12 次');
    expect(exposureLine({ exposure: null }, time)).toBe('');
  });
});

describe('credential-exposure settings', () => {
  const form = (extra: Partial<ExposureForm> = {}): ExposureForm => ({ ...exposureFormFrom(vault([])), ...extra });

  it('starts from the stored defaults and never holds the stored key', () => {
    expect(exposureFormFrom(vault([]))).toEqual({
      enabled: false,
      provider: 'quillmar_proxy',
      hibpApiKey: '',
      clearHibpApiKey: false,
      remindAfterUnlock: true,
      remindEveryDays: '30',
      checkChangedOnly: true,
      stealerEnabled: false,
      stealerProvider: '',
      stealerVerifiedDomain: '',
      stealerExplicitConsent: false,
      stealerSubscriptionConfirmed: false,
      stealerFullEmailAuthorized: false,
    });
    const stored = {
      ...vault([]),
      password_health: {
        account_breach: {
          enabled: true,
          provider: 'hibp_api_key',
          hibp_api_key: '',
          hibp_api_key_configured: true,
          remind_after_unlock: false,
          remind_every_days: 7,
          check_changed_only: false,
        },
        stealer_log: { enabled: true, provider: 'Acme', verified_domain: 'example.com', explicit_consent: true },
      },
    };
    expect(exposureFormFrom(stored)).toMatchObject({
      enabled: true,
      provider: 'hibp_api_key',
      hibpApiKey: '',
      remindAfterUnlock: false,
      remindEveryDays: '7',
      checkChangedOnly: false,
      stealerEnabled: true,
      stealerProvider: 'Acme',
      stealerVerifiedDomain: 'example.com',
      stealerExplicitConsent: true,
    });
    expect(apiKeyConfigured(stored)).toBe(true);
    expect(apiKeyConfigured(vault([]))).toBe(false);
  });

  it.each([
    ['0', null],
    ['1', 1],
    [' 3650 ', 3650],
    ['3651', null],
    ['1.5', null],
    ['', null],
  ])('reads the interval %j as %j', (typed, days) => {
    expect(remindDays(typed)).toBe(days);
  });

  it.each([
    ['a valid default form', {}, false, null],
    ['an interval out of range', { remindEveryDays: '0' }, false, '提醒间隔需要 1 至 3650 天'],
    [
      'the own service without any key',
      { provider: 'hibp_api_key' as const, hibpApiKey: '  ' },
      false,
      '请先填写公开泄露数据库的 API 密钥。',
    ],
    ['the own service with a stored key', { provider: 'hibp_api_key' as const }, true, null],
    ['the own service with a new key', { provider: 'hibp_api_key' as const, hibpApiKey: 'k' }, false, null],
    ['the own service with the key cleared', { provider: 'hibp_api_key' as const, clearHibpApiKey: true }, false, null],
    [
      'stealer logs without consent',
      {
        stealerEnabled: true,
        stealerSubscriptionConfirmed: true,
        stealerProvider: 'Acme',
        stealerVerifiedDomain: 'a.b',
      },
      false,
      '开启 Stealer Log 检查需要明确同意、确认订阅，并填写数据提供方和已验证域名。',
    ],
    [
      'stealer logs with a blank domain',
      {
        stealerEnabled: true,
        stealerExplicitConsent: true,
        stealerSubscriptionConfirmed: true,
        stealerProvider: 'Acme',
        stealerVerifiedDomain: ' ',
      },
      false,
      '开启 Stealer Log 检查需要明确同意、确认订阅，并填写数据提供方和已验证域名。',
    ],
  ])('%s: %s', (_, extra, keyStored, refusal) => {
    expect(exposureFormRefusal(form(extra), keyStored)).toBe(refusal);
  });

  it('sends the thirteen arguments in their order, the interval as a number', () => {
    const args = exposureSettingsArgs(
      form({ provider: 'hibp_api_key', hibpApiKey: ' key ', remindEveryDays: '14', stealerFullEmailAuthorized: true }),
    );
    expect(Object.keys(args)).toEqual([
      'enabled',
      'provider',
      'hibpApiKey',
      'clearHibpApiKey',
      'remindAfterUnlock',
      'remindEveryDays',
      'checkChangedOnly',
      'stealerEnabled',
      'stealerProvider',
      'stealerVerifiedDomain',
      'stealerExplicitConsent',
      'stealerSubscriptionConfirmed',
      'stealerFullEmailAuthorized',
    ]);
    expect(args).toMatchObject({ provider: 'hibp_api_key', hibpApiKey: ' key ', remindEveryDays: 14 });
    // Full addresses are only ever authorised together with the stealer-log check.
    expect(args.stealerFullEmailAuthorized).toBe(false);
  });

  it.each([
    ['credential_exposure_settings_invalid', '设置无效'],
    ['account_breach_api_key_missing', '请先填写公开泄露数据库的 API 密钥。'],
    ['stealer_provider_requirements_missing', '开启 Stealer Log 检查需要'],
    ['应用界面已锁定', '应用界面已锁定'],
    ['save failed: disk', '泄露检查设置保存失败'],
  ])('maps the save error %s', (error, message) => {
    expect(mapExposureSettingsError(error)).toContain(message);
  });
});
