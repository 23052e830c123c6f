/// <reference types="vite/client" />
// The views drawn as markup (no DOM needed): what a user meets before any interaction.
import type { ReactElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import shell from '../index.html?raw';
import { makeEntry } from '../src/logic/vaultEntries';
import { GeneratorDialog } from '../src/views/GeneratorDialog';
import { EntryScreen, type EntryActions } from '../src/views/EntryScreen';
import { PageContext } from '../src/views/pageContext';
import type { DeviceAuthorization } from '../src/logic/deviceAuth';
import { ConflictQuestionText } from '../src/views/EditConflictDialog';
import { RecordEditor } from '../src/views/RecordEditor';
import { DATE_PLACEHOLDER } from '../src/views/DateInput';
import { isDateText, normalizeDateText } from '../src/logic/dateText';
import { RecordDetail } from '../src/views/RecordDetail';
import { TemplatesView } from '../src/views/TemplatesView';
import { TagSection } from '../src/views/Sidebar';
import { HealthCentre } from '../src/views/PasswordHealthView';
import type { PasswordHealthApi } from '../src/hooks/usePasswordHealth';
import { readScanAnswer, type LocalScanAnswer } from '../src/logic/passwordHealth';
import { BREACH_STOPPED } from '../src/logic/breachScan';
import { changeTemplate, formFromRecord, newRecordForm, type RecordForm } from '../src/logic/recordForm';
import type { VaultData } from '../src/logic/types';
import { readImportPreview } from '../src/logic/importPreview';
import {
  DryRunPanel,
  ImportExportSection,
  ImportPreviewPanel,
  ImportResultPanel,
  ImportTargetsForm,
} from '../src/views/settings/ImportExportSection';
import {
  DRY_RUN_BUTTON,
  DRY_RUN_NOT_READY,
  DRY_RUN_READY,
  DRY_RUN_RUNNING,
  DRY_RUN_STALE,
  IMPORT_ALL_OR_NOTHING,
  IMPORT_BUTTON,
  IMPORT_RUNNING,
  initialPlanForm,
  planFormReducer,
  planRequest,
  readImportPlan,
  readImportResult,
} from '../src/logic/importPlan';
import { readBrowserIntegrationState } from '../src/logic/browserIntegration';
import { BrowserIntegrationPanel } from '../src/views/settings/BrowserIntegrationSection';
import { CaptureProposalList } from '../src/views/settings/CaptureProposalList';
import type { CaptureProposal } from '../src/views/CaptureDialog';
import { CloudSyncSection } from '../src/views/settings/CloudSyncSection';
import { HostedAutoSyncContext, type HostedAutoSync } from '../src/hooks/hostedAutoSync';
import { DeviceListContext, type DeviceList } from '../src/hooks/deviceList';
import { readAuthorizedDevices, readPendingRequests } from '../src/logic/deviceList';
import { PendingDeviceDialog } from '../src/views/PendingDeviceDialog';
import { BOOTSTRAP_UNAVAILABLE_TEXT, DevicesPanel } from '../src/views/settings/DevicesPanel';
import {
  duplicateAnswer,
  field,
  freeTextTemplate,
  planAnswer,
  previewAnswer,
  record,
  serverTemplate,
  stubPage as page,
  vault,
} from './fixtures';

const draw = (element: ReactElement) =>
  renderToStaticMarkup(<PageContext.Provider value={page}>{element}</PageContext.Provider>);

describe('page shell', () => {
  it('declares the interface language, so dates and the date picker read Chinese', () => {
    expect(shell).toMatch(/<html lang="zh-CN">/);
    expect(shell).toContain('<title>Corvantel Vault</title>');
  });
});

const drawEditor = (data: VaultData, form: RecordForm) =>
  draw(
    <RecordEditor
      vault={data}
      form={form}
      onChange={() => {}}
      onSave={() => {}}
      onCancel={() => {}}
      onGenerate={() => {}}
      focusField={null}
      saving={false}
      revealSeconds={30}
    />,
  );

describe('record editor', () => {
  const key = [
    '-----BEGIN OPENSSH PRIVATE KEY-----',
    'b3BlbnNzaC1rZXktdjEAAAAABG5vbmU=',
    '-----END OPENSSH PRIVATE KEY-----',
    '',
  ].join('\n');
  const withKey = () => {
    const server = {
      ...serverTemplate,
      fields: [...serverTemplate.fields, field('ssh_private_key', 'SSH 私钥', 'textarea', { sensitive: true })],
    };
    const data = { ...vault(), templates: [server] };
    const form = newRecordForm(data, 'c-srv', null);
    return { data, form: { ...form, template_id: server.id, fields: { ...form.fields, ssh_private_key: key } } };
  };

  it('draws a hidden multi-line secret as a masked multi-line box that keeps its line breaks', () => {
    const { data, form } = withKey();
    const html = drawEditor(data, form);
    const box = /<textarea[^>]*data-field-key="ssh_private_key"[^>]*>([\s\S]*?)<\/textarea>/.exec(html);
    expect(box, 'a textarea for the key').not.toBeNull();
    expect(box![0]).toMatch(/class="masked"/);
    expect(box![1].replace(/^\n/, '')).toBe(key);
    expect(html).not.toMatch(/<input[^>]*data-field-key="ssh_private_key"/);
    // The one-line password field stays a password input.
    expect(html).toMatch(
      /<input[^>]*data-field-key="password"[^>]*type="password"|<input[^>]*type="password"[^>]*data-field-key="password"/,
    );
  });
});

describe('date fields', () => {
  const withDate = (value: string) => {
    const server = {
      ...serverTemplate,
      fields: [...serverTemplate.fields, field('expires_at', '到期日期', 'date')],
    };
    const data = { ...vault(), templates: [server] };
    const form = newRecordForm(data, 'c-srv', null);
    return drawEditor(data, { ...form, template_id: server.id, fields: { ...form.fields, expires_at: value } });
  };
  const shownBox = (html: string) => /<input[^>]*data-field-key="expires_at"[^>]*>/.exec(html)?.[0] ?? '';

  it('an empty date field is an empty text box with the date pattern, never a drawn date', () => {
    const box = shownBox(withDate(''));
    expect(box).toContain('type="text"');
    expect(box).toContain('value=""');
    expect(box).toContain(`placeholder="${DATE_PLACEHOLDER}"`);
    expect(box).not.toContain('aria-invalid');
    // The native date input only lends its picker to the calendar button; it is never drawn.
    const html = withDate('');
    expect(html).toContain('aria-label="选择到期日期"');
    expect(html).toMatch(
      /<input[^>]*type="date"[^>]*class="date-picker-native"[^>]*tabindex="-1"[^>]*aria-hidden="true"/,
    );
  });

  it('a stored date shows as the text the core keeps; other text is flagged, not lost', () => {
    expect(shownBox(withDate('2025-03-04'))).toContain('value="2025-03-04"');
    const odd = shownBox(withDate('next spring'));
    expect(odd).toContain('value="next spring"');
    expect(odd).toContain('aria-invalid="true"');
  });

  it('typed dates take the YYYY-MM-DD form the expiry rule reads', () => {
    const cases: [string, string][] = [
      ['2025-03-04', '2025-03-04'],
      ['2025/3/4', '2025-03-04'],
      [' 2025.03.04 ', '2025-03-04'],
      ['20250304', '2025-03-04'],
      ['2025年3月4日', '2025-03-04'],
      ['', ''],
      ['   ', ''],
      // Not a calendar date: kept as typed, flagged by the field.
      ['2025-02-30', '2025-02-30'],
      ['2025/13/01', '2025/13/01'],
      ['明年', '明年'],
    ];
    for (const [typed, kept] of cases) expect(normalizeDateText(typed), typed).toBe(kept);
    expect(isDateText('2024-02-29')).toBe(true);
    expect(isDateText('2023-02-29')).toBe(false);
    expect(isDateText('')).toBe(true);
  });
});

describe('times another clock set ahead', () => {
  it('the detail pane never shows an update or creation time still to come', () => {
    const ahead = record('r-ahead', { created_at: '2099-01-01T00:00:00Z', updated_at: '2099-06-15T10:00:00Z' });
    const html = draw(<RecordDetail record={ahead} vault={vault([ahead])} onEdit={() => {}} onDelete={() => {}} />);
    expect(html).toContain('更新时间');
    expect(html).not.toContain('2099-');
  });
});

describe('fields beyond the template', () => {
  // An imported login as get_vault_data shows it: a secret custom field masked by its key.
  const imported = record('r1', {
    title: 'Staff',
    fields: {
      title: 'Staff',
      username: 'alice',
      totp: 'JBSWY3DPEHPK3PXP',
      import_工号: 'A10086',
      import_部门: '研发部',
      import_api_secret: '',
      '__quillmar_secret_field_present__:import_api_secret': '1',
      import_field_labels: '{"import_工号":"工号","import_部门":"部门","import_api_secret":"API secret"}',
      import_folder: 'Work',
      import_source: 'Chrome CSV',
      import_source_id: 'row:7',
      import_file_hash: 'c0ffee'.repeat(10) + 'c0ff',
    },
  });
  const data = vault([imported]);

  it('the detail pane lists them in their own group under their source names, secrets masked', () => {
    const html = draw(<RecordDetail record={imported} vault={data} onEdit={() => {}} onDelete={() => {}} />);
    const group = /<section class="extra-fields"[\s\S]*?<\/section>/.exec(html)?.[0] ?? '';
    expect(group).toContain('其他字段');
    expect(group).toContain('<dt>工号</dt><dd><span class="plain-value">A10086</span></dd>');
    expect(group).toContain('<dt>部门</dt><dd><span class="plain-value">研发部</span></dd>');
    expect(group).toContain('<dt>TOTP 密钥</dt>');
    expect(group).toMatch(/<dt>API secret<\/dt><dd><div class="secret-row masked">/);
    expect(group).toContain('aria-label="复制API secret"');
    expect(group).not.toContain('import_field_labels');
    expect(group).toContain('<dt>文件夹</dt><dd><span class="plain-value">Work</span></dd>');
    // An import's bookkeeping is kept but never shown as a field.
    expect(group).not.toContain('c0ffee');
    expect(group).not.toContain('row:7');
    expect(group).not.toContain('来源编号');
    expect(group).not.toContain('__quillmar_secret_field_present__');
    // Where it came from is said apart from the user's fields.
    expect(group).not.toContain('导入来源');
    expect(html).toMatch(/data-testid="record-provenance">导入来源：Chrome CSV</);
  });

  it('the detail pane draws no group for fields beyond the template that hold nothing', () => {
    const emptied = record('r2', {
      template_id: 't-srv',
      fields: { title: 'db', host: 'h', expire_at: '', panel_url: ' ', protocol: '', import_field_labels: '{}' },
    });
    const html = draw(<RecordDetail record={emptied} vault={vault([emptied])} onEdit={() => {}} onDelete={() => {}} />);
    expect(html).not.toContain('其他字段');
    expect(html).not.toContain('panel_url');
    expect(html).not.toContain('import_field_labels');
  });

  it('the editor keeps them, each with a remove control, a secret one masked', () => {
    const form = formFromRecord({ ...imported, fields: { ...imported.fields, import_api_secret: 'k-1' } }, data);
    const html = drawEditor(data, form);
    expect(html).toContain('<legend>其他字段</legend>');
    for (const label of ['工号', '部门', 'TOTP 密钥', 'API secret']) {
      expect(html).toContain(`aria-label="移除字段${label}"`);
    }
    expect(html).toMatch(/<input[^>]*data-field-key="import_api_secret"[^>]*type="password"/);
    expect(html).toMatch(/<input[^>]*data-field-key="import_工号"[^>]*type="text" value="A10086"/);
    // Provenance is no field the user edits, yet the saved record keeps it.
    expect(html).not.toContain('data-field-key="import_source"');
    expect(html).not.toContain('导入来源');
    expect(form.fields.import_source).toBe('Chrome CSV');
  });
});

describe('a template change in the editor', () => {
  it('names the fields the new template lacks, keeps them, and masks a secret among them', () => {
    const key = '-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n';
    const server = {
      ...serverTemplate,
      fields: [...serverTemplate.fields, field('ssh_private_key', 'SSH 私钥', 'textarea', { sensitive: true })],
    };
    const custom = { ...freeTextTemplate, id: 't-custom', fields: freeTextTemplate.fields.slice(0, 2) };
    const data = { ...vault(), templates: [server, custom] };
    const start = formFromRecord(
      record('r1', {
        template_id: server.id,
        fields: { title: 'db', host: 'h1', password: 'pw', ssh_private_key: key },
      }),
      data,
    );
    const html = drawEditor(data, changeTemplate(start, server, custom, 'c-txt'));
    const notice = /<p class="notice left-template"[^>]*>([^<]*)<\/p>/.exec(html)?.[1] ?? '';
    expect(notice).toContain('「IP / 域名」「密码」「SSH 私钥」');
    expect(html).toMatch(/<input[^>]*data-field-key="password"[^>]*type="password"/);
    expect(html).toMatch(/<textarea[^>]*data-field-key="ssh_private_key"[^>]*class="masked"/);
    expect(html).toMatch(/<input[^>]*data-field-key="host"[^>]*type="text" value="h1"/);
    expect(html).toContain('aria-label="移除字段SSH 私钥"');
  });

  it('masks the content of a note marked sensitive, and only then', () => {
    const data = vault();
    for (const [flag, masked] of [
      ['true', true],
      ['false', false],
    ] as const) {
      const form = formFromRecord(
        record('n1', { template_id: 't-txt', fields: { title: 'n', content: 'vault code', sensitive_content: flag } }),
        data,
      );
      const box = /<textarea[^>]*data-field-key="content"[^>]*>/.exec(drawEditor(data, form))?.[0] ?? '';
      expect(box.includes('class="masked"'), flag).toBe(masked);
    }
  });
});

describe('the conflict question', () => {
  it('says why when it comes again after the save found the record changed once more', () => {
    const first = draw(<ConflictQuestionText labels={['密码']} baseUnknown={false} again={false} />);
    const second = draw(<ConflictQuestionText labels={['密码']} baseUnknown={false} again={true} />);
    expect(first).toContain('编辑期间，另一台设备的同步也修改了以下字段');
    expect(first).not.toContain('再次');
    expect(second).not.toBe(first);
    expect(second).toContain('你选择之后、保存之前，另一台设备又同步修改了这条记录');
    expect(second).toContain('<li>密码</li>');
  });
});

describe('dialogs', () => {
  it('name their title by an id that any selector can use', () => {
    const html = draw(<GeneratorDialog onClose={() => {}} />);
    const labelledBy = /aria-labelledby="([^"]+)"/.exec(html)?.[1] ?? '';
    expect(labelledBy).toMatch(/^[A-Za-z][\w-]*$/);
    expect(html).toContain(`<h2 id="${labelledBy}">密码和口令生成器</h2>`);
  });
});

describe('sidebar tags', () => {
  it('lists each tag with its count, the picked one active, and says where tags come from when there are none', () => {
    const records = [record('r1', { tags: ['家庭', '工作'] }), record('r2', { tags: ['工作'] })];
    const html = draw(<TagSection records={records} active="工作" onOpen={() => {}} />);
    expect(html).toMatch(/<button type="button" class="active">.*?工作<span class="count">2<\/span><\/button>/);
    expect(html).toMatch(/<button type="button" class="">.*?家庭<span class="count">1<\/span><\/button>/);
    expect(draw(<TagSection records={[record('r3')]} active={null} onOpen={() => {}} />)).toContain('还没有标签');
  });
});

describe('templates view', () => {
  it('shows template types by their Chinese names', () => {
    const html = draw(<TemplatesView vault={vault()} reloadVault={async () => vault()} onDirtyChange={() => {}} />);
    expect(html).toContain('5 个字段 · 网站');
    expect(html).toContain('6 个字段 · 服务器');
    expect(html).not.toMatch(/· (website|server|free_text)</);
  });
});

describe('entry screen', () => {
  const actions = {} as EntryActions;
  const screen = (
    phase: 'create' | 'unlock' | 'restore',
    cloudProblem = '',
    deviceAuth: DeviceAuthorization | null = null,
    selected = '/home/u/a.enc',
  ) => {
    const entry = makeEntry({ path: '/home/u/a.enc', name: '工作' });
    const other = makeEntry({ path: '/home/u/b.enc', name: '家庭保险箱' });
    return draw(
      <EntryScreen
        phase={phase}
        entries={[entry, other]}
        existing={{ [entry.id]: true, [other.id]: true }}
        selectedPath={selected}
        resolvedPath={entry.path}
        status=""
        busy={{ busy: false, label: '', depth: 0 }}
        unlockWait={0}
        platform="linux"
        biometricText=""
        actions={actions}
        deviceAuth={deviceAuth}
        setDeviceAuth={() => {}}
        setStatus={() => {}}
        selectPath={() => {}}
        cloudVaults={[]}
        cloudProblem={cloudProblem}
      />,
    );
  };

  it('asks for the new master password twice and lets the user show it', () => {
    const html = screen('create');
    expect(html.match(/type="password"/g)).toHaveLength(2);
    expect(html).toContain('确认主密码');
    expect(html).toMatch(/aria-label="显示主密码"/);
  });

  it('shows no pager for a short list of entries', () => {
    expect(screen('unlock')).not.toContain('共 2 条');
  });

  it('holds back only the vault a device request waits for, and names a first approval as one', () => {
    const request = (over: Partial<DeviceAuthorization>): DeviceAuthorization => ({
      mode: 'unlock',
      accountId: 'acc',
      vaultId: 'v-home',
      vaultPath: '/home/u/b.enc',
      firstTime: true,
      requestId: 'req',
      matchingNumber: '42',
      expiresAt: '',
      status: 'waiting_for_trusted_device',
      recoveryAvailableAt: '',
      recovery: '',
      ...over,
    });
    const submit = (html: string) => /<button type="submit"[^>]*>/.exec(html)?.[0] ?? '';
    const cases: [string, DeviceAuthorization, string, 'unlock' | 'restore', string | null][] = [
      ['its own vault, never approved', request({}), '/home/u/b.enc', 'unlock', '本机需要批准'],
      ['its own vault, approved before', request({ firstTime: false }), '/home/u/b.enc', 'unlock', '本机需要重新授权'],
      ['another vault', request({}), '/home/u/a.enc', 'unlock', null],
      [
        'a restore on the restore tab',
        request({ mode: 'restore', vaultPath: '/r.enc' }),
        '/home/u/a.enc',
        'restore',
        '新设备安全确认',
      ],
      [
        'a restore on the unlock tab',
        request({ mode: 'restore', vaultPath: '/home/u/a.enc' }),
        '/home/u/a.enc',
        'unlock',
        null,
      ],
    ];
    for (const [name, auth, selected, phase, title] of cases) {
      const html = screen(phase, '', auth, selected);
      if (title === null) {
        expect(html, name).not.toContain('aria-label="匹配数字"');
        expect(submit(html), name).not.toContain('disabled');
      } else {
        expect(html, name).toContain(`<h2>${title}</h2>`);
        expect(html, name).toMatch(/aria-label="匹配数字"[^>]*>42</);
        if (phase === 'unlock') expect(submit(html), name).toContain('disabled');
      }
    }
    expect(screen('unlock', '', request({}), '/home/u/b.enc')).not.toContain('重新授权');
  });

  it("says why the sync folder could not be listed, in the core's words, and nothing without a cause", () => {
    const cause = '同步文件夹中的 /d/.quillmar-coordination 应是 Quillmar 的协调文件夹，现在是一个符号链接';
    const html = screen('unlock', cause);
    expect(html).toContain('在同步文件夹中发现');
    expect(html).toMatch(new RegExp(`role="alert"[^>]*>${cause}<`));
    expect(screen('unlock')).not.toContain('在同步文件夹中发现');
  });
});

describe('password health centre', () => {
  const health = (answer: LocalScanAnswer | null, running = false): PasswordHealthApi => ({
    answer,
    running,
    progress: null,
    breachOutcome: null,
    scan: async () => {},
    checkBreaches: async () => {},
    cancel: () => {},
    ignore: async () => {},
    restore: async () => {},
    saveStaleDays: async () => {},
  });
  const centre = (api: PasswordHealthApi, data = vault([record('r1')])) =>
    draw(<HealthCentre health={api} vault={data} onOpenRecord={() => {}} onReplacePassword={() => {}} />);
  // The opening tag of the button with this test id.
  const buttonTag = (html: string, testId: string) =>
    new RegExp(`<button[^>]*data-testid="${testId}"[^>]*>`).exec(html)?.[0] ?? '';
  const finding = (n: number, extra: object = {}) => ({
    id: `r${n}:password:reused_password:1`,
    issueType: 'reused_password',
    severity: 'high',
    recordId: `r${n}`,
    fieldKey: 'password',
    recordTitle: `站点 ${n}`,
    username: 'alice@example.com',
    siteOrCategory: 'example.com',
    templateId: 't-web',
    suggestion: '为每个网站使用不同的密码',
    ignored: false,
    ignoredUntil: '',
    ...extra,
  });

  it('before a scan shows no score, the waiting texts and a cancel button while it runs', () => {
    const html = centre(health(null, true));
    expect(html).toContain('总体评分');
    expect(html).toContain('--');
    expect(html).toContain('尚未扫描');
    expect(html).toContain('完成扫描后会显示最多三项优先建议。');
    expect(html).toContain('正在本地分析...');
    expect(html).toMatch(/<button[^>]*data-testid="health-cancel"[^>]*>取消<\/button>/);
    expect(html).toMatch(/<option value="365" selected="">365 天<\/option>/);
    expect(centre(health(null))).not.toContain('data-testid="health-cancel"');
  });

  it('lists the open findings ten to a page with masked user names and their actions', () => {
    const issues = Array.from({ length: 12 }, (_, n) => finding(n));
    issues.push(finding(99, { ignored: true, recordTitle: '已忽略的站点' }));
    const html = centre(
      health(
        readScanAnswer({
          scannedAt: '2026-12-16T10:00:00Z',
          issues,
          summary: {
            score: 50,
            scoreLabel: '需要改进',
            scoringVersion: 'quillmar-health-v1',
            counts: { high: 12, reused_password: 12 },
            topRecommendations: ['为每个网站使用不同的密码'],
          },
        }),
      ),
    );
    expect(html).toContain('需要改进');
    expect(html).toContain('评分规则第 1 版');
    expect(html).not.toContain('quillmar-health-v1');
    expect(html.match(/data-testid="health-issue"/g)).toHaveLength(10);
    expect(html).toContain('1 / 2 · 共 12 条');
    expect(html).not.toContain('已忽略的站点');
    expect(html).toContain('a***m');
    expect(html).not.toContain('alice@example.com');
    expect(html).toContain('建议：为每个网站使用不同的密码');
    for (const action of ['查看记录', '生成替换密码', '复查', '检查此记录', '7 天后', '30 天后', '忽略']) {
      expect(html, action).toContain(`>${action}</button>`);
    }
    expect(html).toMatch(/data-testid="health-tile-reused"[^>]*>.*?<strong class="tile-value">12<\/strong>/);
  });

  it('says why each weak password is weak', () => {
    const weak = finding(1, {
      id: 'r1:password:weak_password:1',
      issueType: 'weak_password',
      severity: 'medium',
      reasons: ['使用简单单词加年份或符号', '密码长度不足 12 个字符'],
      suggestion: '使用密码生成器创建唯一强密码',
    });
    const html = centre(
      health(
        readScanAnswer({
          scannedAt: '2026-12-16T10:00:00Z',
          issues: [weak],
          summary: { score: 80, scoreLabel: '良好', counts: { medium: 1, weak_password: 1 } },
        }),
      ),
    );
    expect(html).toMatch(/data-testid="health-reasons">原因：使用简单单词加年份或符号；密码长度不足 12 个字符</);
  });

  it('offers the breach check with its scope and says nothing is known before a complete check', () => {
    const html = centre(health(null));
    expect(html).toMatch(/<button[^>]*data-testid="health-breach-check"[^>]*>检查密码泄露<\/button>/);
    const scope = /<select[^>]*data-testid="health-breach-scope"[^>]*>(.*?)<\/select>/.exec(html)?.[1] ?? '';
    expect(
      [...scope.matchAll(/<option value="(\w+)"( selected="")?>([^<]*)</g)].map((m) => [m[1], !!m[2], m[3]]),
    ).toEqual([
      ['unchecked', true, '仅未检查'],
      ['expired', false, '仅超过 30 天'],
      ['all', false, '全部密码字段'],
    ]);
    expect(html).toContain('尚未检查，当前状态未知。');
    // The running breach check can be stopped and the check cannot be started twice.
    const running = centre({ ...health(null, true), progress: { kind: 'breach', completed: 2, total: 5 } });
    expect(running).toContain('正在检查密码泄露 2/5');
    expect(running).toMatch(/data-testid="health-cancel"[^>]*>取消</);
    expect(buttonTag(running, 'health-breach-check')).toContain('disabled=""');
    expect(buttonTag(centre(health(null)), 'health-breach-check')).not.toContain('disabled');
  });

  it('after a stopped check says it stopped, never the older result as current', () => {
    const answer = readScanAnswer({
      scannedAt: '2026-12-16T10:00:00Z',
      issues: [finding(1, { issueType: 'two_factor_not_enabled', fieldKey: 'two_factor_status' })],
      summary: { breachScanComplete: true, scoringVersion: 'quillmar-health-v1' },
    });
    const stopped = centre({ ...health(answer), breachOutcome: { kind: 'stopped', line: BREACH_STOPPED } });
    const line = /data-testid="health-breach-result">([^<]*)</.exec(stopped)?.[1];
    expect(line).toBe(BREACH_STOPPED);
    expect(line).toContain('已停止');
    expect(stopped).not.toContain('未在当前已知泄露数据源中发现此密码');
    // No stored key reaches the page.
    expect(stopped).not.toContain('two_factor_status');
    expect(stopped).not.toContain('quillmar-health-v1');
    expect(stopped).toContain('两步验证状态');
  });

  it('reads the result line from the stored breach results the scan summarises', () => {
    const line = (summary: object) =>
      /data-testid="health-breach-result">([^<]*)</.exec(
        centre(health(readScanAnswer({ scannedAt: '2026-12-16T10:00:00Z', issues: [], summary }))),
      )?.[1];
    expect(line({ breachScanComplete: false, passwordBreachedFields: 3 })).toBe('尚未检查，当前状态未知。');
    expect(line({ breachScanComplete: true, passwordBreachedFields: 3, passwordUnknownFields: 1 })).toBe(
      '已确认 3 个密码出现在已知泄露密码库中，请查看下方问题并尽快处理。',
    );
    expect(line({ breachScanComplete: true, passwordUnknownFields: 1 })).toBe(
      '部分密码因网络、限流或数据源异常而无法确认，请稍后重试。',
    );
    expect(line({ breachScanComplete: true })).toBe('未在当前已知泄露数据源中发现此密码。');
  });

  it("shows a finding's exposure, and no password actions for an account finding", () => {
    const answer = readScanAnswer({
      scannedAt: '2026-12-16T10:00:00Z',
      issues: [
        finding(1, {
          issueType: 'account_in_breach',
          exposure: { breachName: 'Adobe', breachTitle: 'Adobe', breachDate: '2013-10-04', dataClasses: ['邮箱地址'] },
        }),
      ],
      summary: {},
    });
    const html = centre(health(answer));
    expect(html).toMatch(/data-testid="health-exposure">Adobe（2013-10-04） · 邮箱地址</);
    expect(html).not.toContain('检查此记录');
    expect(html).not.toContain('生成替换密码');
  });

  it('says so when the filter leaves nothing', () => {
    const html = centre(health(readScanAnswer({ scannedAt: '2026-12-16T10:00:00Z', issues: [], summary: {} })));
    expect(html).toContain('当前筛选下没有问题');
  });
});

describe('import section', () => {
  it('asks for the acknowledgement before a file can be chosen and offers the eleven sources', () => {
    const html = draw(<ImportExportSection vault={vault()} reloadVault={async () => vault()} />);
    expect(html).toContain('导出文件通常包含明文密码');
    expect(html).toMatch(
      /<input type="checkbox" data-testid="import-acknowledge"\/>我了解明文文件风险，并确认当前环境安全/,
    );
    expect(html).toMatch(/<button[^>]*data-testid="import-choose-file"[^>]*disabled=""/);
    expect(html.match(/<select data-testid="import-source".*?<\/select>/)?.[0].match(/<option /g)).toHaveLength(11);
    expect(html).toMatch(/<option value="chrome_csv" selected="">Chrome CSV<\/option>/);
    expect(html).not.toContain('data-testid="import-preview"');
    expect(html).not.toContain('清除预览');
  });

  it('shows the counts, masked samples, problems by line and the suggested mapping', () => {
    const preview = readImportPreview(previewAnswer())!;
    const mapping = { name: 'title', password: 'password', passphrase: 'ignore' } as const;
    const html = draw(<ImportPreviewPanel preview={preview} mapping={mapping} onTarget={() => {}} />);
    const tile = (id: string) =>
      new RegExp(
        `data-testid="import-count-${id}"><span class="tile-label">[^<]+</span><strong class="tile-value">(\\d+)<`,
      ).exec(html)?.[1];
    expect([tile('original'), tile('importable'), tile('invalid'), tile('unknown')]).toEqual(['2', '1', '1', '1']);
    expect(html).toContain('>UTF-8 BOM<');
    expect(html).toContain('>2.1 KB<');
    expect(html).toContain('<td data-testid="import-username">a••••••••••m</td>');
    expect(html).toMatch(
      /<tr data-valid="false"><td>2<\/td><td>（缺少标题）<\/td>.*?<td class="warn">无效<\/td><\/tr>/,
    );
    expect(html).toContain('<td data-testid="import-target-template">网站</td>');
    expect(html).toContain('第 4 行：该行列数多于标题行，多余内容已忽略');
    expect(html).toMatch(/<li data-code="missing_title" class="warn">第 2 行：记录缺少标题<\/li>/);
    expect(html).toContain('敏感示例已遮罩。未知字段默认保留为自定义字段，也可以明确忽略。');
    const selected = (f: string) =>
      new RegExp(`data-source-field="${f}">.*?<option value="([a-z_]+)" selected=""`).exec(html)?.[1];
    expect([selected('name'), selected('password'), selected('passphrase')]).toEqual(['title', 'password', 'ignore']);
    expect(html).toMatch(/data-source-field="password"><td>password<span class="badge sensitive-badge">敏感<\/span>/);
    expect(html.match(/<option value="custom_field"[^>]*>创建自定义字段<\/option>/g)).toHaveLength(3);
  });

  it('names the template each record will land in, as the import chooses it', () => {
    const sample = (index: number, type: string, named: string) => ({
      index,
      title: `Row ${index}`,
      source_type: '',
      username_masked: '',
      url_display: '',
      target_template_type: type,
      target_template_name: named,
      valid: true,
    });
    const rows = readImportPreview(
      previewAnswer({
        records: [sample(0, 'website', '服务器'), sample(1, 'website', ''), sample(2, 'bank_card', '')],
      }),
    )!;
    const targets = (chosen?: string) =>
      [
        ...draw(
          <ImportPreviewPanel
            preview={rows}
            mapping={{}}
            onTarget={() => {}}
            templates={vault().templates}
            chosenTemplateId={chosen}
          />,
        ).matchAll(/data-testid="import-target-template">([^<]*)</g),
      ].map((m) => m[1]);
    // The template the own export names; the guessed type's template; no card template here, so
    // the free-text one, as the import falls back.
    expect(targets()).toEqual(['服务器', '网站登录', '自由文本 / TXT']);
    expect(targets('t-srv')).toEqual(['服务器', '服务器', '服务器']);
  });

  it('says what the trial run and the import do in plain Chinese', () => {
    const texts = [
      DRY_RUN_BUTTON,
      DRY_RUN_READY,
      DRY_RUN_NOT_READY,
      DRY_RUN_STALE,
      DRY_RUN_RUNNING,
      IMPORT_BUTTON,
      IMPORT_RUNNING,
      IMPORT_ALL_OR_NOTHING,
    ];
    for (const text of texts) {
      expect(text).toMatch(/[\u4e00-\u9fff]/);
      expect(text).not.toMatch(/dry|run|事务/i);
    }
  });

  it('shows where a reader places its fields itself instead of a mapping choice', () => {
    const placed = readImportPreview(
      previewAnswer({
        source: 'bitwarden_json',
        source_label: 'Bitwarden JSON',
        unknown_fields: [],
        fields: [
          {
            source_field: 'name',
            sample_masked: 'Card Name',
            suggested_target: 'ignore',
            sensitive: false,
            placed_as: '标题',
          },
          {
            source_field: 'card.number',
            sample_masked: '1••••••••••1',
            suggested_target: 'ignore',
            sensitive: true,
            placed_as: '卡号',
          },
          {
            source_field: 'Hidden Field',
            sample_masked: 'h••••••••••e',
            suggested_target: 'ignore',
            sensitive: true,
            placed_as: '敏感自定义字段',
          },
        ],
      }),
    )!;
    const html = draw(
      <ImportPreviewPanel preview={placed} mapping={initialPlanForm(placed).mapping} onTarget={() => {}} />,
    );
    expect(html).not.toContain('>items<');
    expect(html).toMatch(/data-source-field="card.number">.*?自动导入为：卡号/);
    expect(html).toMatch(/data-source-field="name">.*?自动导入为：标题/);
    expect(html).toMatch(/data-source-field="Hidden Field"><td>Hidden Field<span class="badge sensitive-badge">敏感/);
    expect(html).not.toContain('<select aria-label');
    expect(html).not.toMatch(/selected="">忽略/);
  });

  it('marks a weaker likeness as similar, created unless the user chooses', () => {
    const state = initialPlanForm(preview);
    const form = planFormReducer(state, {
      type: 'answered',
      answer: {
        revision: 0,
        request: planRequest(preview, state),
        plan: readImportPlan(
          planAnswer({
            duplicates: [
              duplicateAnswer(0, {
                kind: 'username_other_site',
                existing_title: 'GitHub',
                suggested_action: 'keep_both',
              }),
            ],
          }),
        )!,
      },
    });
    const html = draw(<DryRunPanel form={form} samples={preview} onDecide={() => {}} />);
    const row = /<tr data-import-index="0" data-status="keep_both">.*?<\/tr>/.exec(html)?.[0] ?? '';
    expect(row).toContain('匹配现有：GitHub · 用户名相同但网站不同');
    expect(row).toContain('<span class="badge">相似</span>');
    expect(row).toContain('默认新增');
    expect(row).toMatch(/<option value="keep_both" selected="">保留两份<\/option>/);
  });

  const preview = readImportPreview(previewAnswer())!;
  const withAnswer = (extra: object) => {
    const state = initialPlanForm(preview);
    return planFormReducer(state, {
      type: 'answered',
      answer: { revision: 0, request: planRequest(preview, state), plan: readImportPlan(planAnswer(extra))! },
    });
  };

  it('lists the dry-run candidates: new records, duplicates with their match, reason and action', () => {
    const form = withAnswer({
      duplicates: [
        duplicateAnswer(0, { kind: 'title_password_conflict', existing_title: '旧邮箱', password_conflict: true }),
      ],
    });
    const html = draw(<DryRunPanel form={form} samples={preview} onDecide={() => {}} />);
    expect(html).toMatch(/data-testid="import-plan-create"><span class="tile-label">新增<\/span>/);
    expect(html).toMatch(/data-testid="import-plan-duplicate"><span class="tile-label">重复<\/span>/);
    // The same login with another password: not skipped by the default, it waits for a choice.
    const row = /<tr data-import-index="0" data-status="undecided">.*?<\/tr>/.exec(html)?.[0] ?? '';
    expect(row).toContain('<div class="hint" data-testid="import-match">匹配现有：旧邮箱 · 标题相同但密码不同</div>');
    // Nothing merges here: the note says what differs and what each choice does to 「旧邮箱」.
    expect(row).not.toContain('存在敏感字段冲突');
    expect(row).toContain(
      '<div class="warn" data-testid="import-undecided">与现有记录的密码等敏感内容不同，默认不跳过，请选择一种处理方式：</div>',
    );
    expect(row).toContain(
      '<li>覆盖：用这一条替换现有记录「旧邮箱」的标题、网址、用户名、密码、备注、标签等全部内容，只保留它的编号和创建时间。</li>',
    );
    expect(row).toContain('<li>保留两份：另存为一条新记录，现有记录「旧邮箱」保持不变。</li>');
    expect(row).toContain(
      '<span class="badge">重复</span><span class="badge" data-testid="import-candidate-status">待选择</span>',
    );
    expect(row).toMatch(/<option value="undecided" disabled="" selected="">请选择处理方式<\/option>/);
    expect(row).toMatch(/<option value="overwrite">覆盖<\/option>/);
    // A merge keeps the record's password, so this row cannot merge and does not offer it.
    expect(row).not.toContain('value="merge"');
    // The invalid second sample is no candidate.
    expect(html).not.toContain('data-import-index="1"');
  });

  it('marks no conflict on a duplicate without one, and lists a valid sample without a duplicate as new', () => {
    const form = withAnswer({ duplicates: [], duplicate_count: 0, create_count: 1 });
    const html = draw(<DryRunPanel form={form} samples={preview} onDecide={() => {}} />);
    expect(html).toMatch(/<tr data-import-index="0" data-status="create">.*?>新增<\/span>/);
    expect(html).not.toContain('存在敏感字段冲突');
    expect(html).not.toContain('import-decision');
  });

  it('offers automatic targets and no project first, then the vault own ones', () => {
    const html = draw(
      <ImportTargetsForm
        vault={vault()}
        targets={{ template_id: '', category_id: 'c-web', project_id: '' }}
        onTarget={() => {}}
      />,
    );
    const options = (which: string) =>
      [
        ...(new RegExp(`data-testid="import-target-${which}"[^>]*>(.*?)</select>`).exec(html)?.[1] ?? '').matchAll(
          />([^<]+)</g,
        ),
      ].map((m) => m[1]);
    expect(options('template_id')).toEqual(['自动匹配', '网站登录', '服务器', '自由文本 / TXT']);
    expect(options('category_id')[0]).toBe('自动匹配');
    expect(options('project_id')).toEqual(['不指定项目']);
    expect(html).toMatch(/<option value="c-web" selected="">网站<\/option>/);
  });

  it('shows the import result with the recovery point note', () => {
    const html = draw(
      <ImportResultPanel result={readImportResult({ success_count: 3, skipped_count: 1, invalid_count: 1 })} />,
    );
    expect(html).toContain('<h3>导入完成</h3>');
    expect(html).toMatch(
      /data-testid="import-result-success"><span class="tile-label">成功<\/span><strong class="tile-value">3</,
    );
    expect(html).toContain('已保留导入前加密恢复点。请安全删除原始明文导出文件。');
  });

  it('offers the plaintext export behind its confirmation, the master password and, when remote-assisted, the code', () => {
    const plain = draw(<ImportExportSection vault={vault()} reloadVault={async () => vault()} />);
    expect(plain).toContain('<h3>高风险明文导出</h3>');
    expect(plain).toMatch(/<input type="checkbox" data-testid="export-confirm"\/>我确认要导出当前保险箱的全部明文记录/);
    expect(plain).toMatch(/再次输入主密码<input type="password"/);
    expect(plain).toMatch(/<button type="submit" class="danger" data-testid="export-run" disabled="">导出明文 CSV/);
    expect(plain).not.toContain('data-testid="export-totp"');
    const remote = { ...vault(), remote_unlock: { enabled: true } };
    expect(draw(<ImportExportSection vault={remote} reloadVault={async () => remote} />)).toContain(
      'data-testid="export-totp"',
    );
  });
});

describe('browser integration section', () => {
  const status = (registration: Record<string, unknown>, activity: Record<string, unknown> = {}) =>
    readBrowserIntegrationState({
      events: [],
      lastConnectedAt: null,
      registration: {
        chromeRegistered: false,
        edgeRegistered: false,
        protocolVersion: 1,
        hostPath: '/opt/q/quillmar-browser-host',
        pathValid: true,
        preferences: {},
        ...registration,
      },
      ...activity,
    })!;
  const panel = (state: ReturnType<typeof status>, children?: ReactElement) =>
    draw(
      <BrowserIntegrationPanel
        state={state}
        form={{ chrome: 'hmcbpgjokmfelnadipbeogjlkecfnmhd', edge: '' }}
        busy={false}
        onForm={() => {}}
        onRegister={() => {}}
        onRemove={() => {}}
        onOpenStore={() => {}}
        onPreferences={() => {}}
      >
        {children}
      </BrowserIntegrationPanel>,
    );
  const selectOptions = (html: string, id: string) =>
    [
      ...(html.match(new RegExp(`<select[^>]*data-testid="${id}".*?</select>`))?.[0] ?? '').matchAll(
        /<option value="([^"]*)"( selected="")?>([^<]*)</g,
      ),
    ].map(([, value, selected, label]) => `${value}${selected ? '*' : ''}=${label}`);

  it('shows both browsers unregistered, no connection yet, the three steps and the prefilled Chrome id', () => {
    const html = panel(status({}));
    expect(html).toContain('data-testid="browser-chrome-state">未注册<');
    expect(html).toContain('data-testid="browser-edge-state">未注册<');
    expect(html).toContain('data-testid="browser-last-connection">暂无<');
    expect(html).toContain('<dd>1</dd>');
    expect(html).not.toContain('桥接程序缺失');
    expect(html).toContain('<h3>首次连接需要完成 3 步</h3>');
    expect(html.match(/<ol class="browser-steps">.*?<\/ol>/)?.[0].match(/<li>/g)).toHaveLength(3);
    expect(html).toMatch(/data-testid="browser-chrome-id"[^>]*value="hmcbpgjokmfelnadipbeogjlkecfnmhd"/);
    expect(html).toMatch(/data-testid="browser-edge-id"[^>]*value=""/);
    expect(html).toContain('>打开 Chrome 商店</button>');
    expect(html).toContain('>注册或重新注册连接</button>');
    expect(html).toContain('>移除集成</button>');
    expect(html).toContain('暂无安全事件。');
  });

  it('says the bridge program is missing and shows registered browsers', () => {
    const html = panel(status({ chromeRegistered: true, edgeRegistered: true, pathValid: false, hostPath: '' }));
    expect(html).toContain('data-testid="browser-host-missing">桥接程序缺失<');
    expect(html).toContain('data-testid="browser-chrome-state">已注册<');
    expect(html).toContain('data-testid="browser-edge-state">已注册<');
  });

  it('offers the four match modes and three clipboard delays, with the stored ones chosen', () => {
    const defaults = panel(status({}));
    expect(selectOptions(defaults, 'browser-match-mode')).toEqual([
      'exact_host*=精确主机（默认）',
      'exact_origin=精确来源',
      'exact_url=精确网址',
      'base_domain=基础域（较宽松）',
    ]);
    expect(selectOptions(defaults, 'browser-clipboard-seconds')).toEqual(['10=10 秒', '30*=30 秒（默认）', '60=60 秒']);
    expect(defaults).toMatch(/data-testid="browser-allow-save" checked=""/);
    expect(defaults).toMatch(/data-testid="browser-allow-update" checked=""/);

    const stored = panel(
      status({
        preferences: {
          allow_save_new_login: false,
          allow_password_update: true,
          default_match_mode: 'exact_origin',
          clipboard_clear_seconds: 10,
        },
      }),
    );
    expect(selectOptions(stored, 'browser-match-mode')[1]).toBe('exact_origin*=精确来源');
    expect(selectOptions(stored, 'browser-clipboard-seconds')[0]).toBe('10*=10 秒');
    expect(stored).not.toMatch(/data-testid="browser-allow-save" checked=""/);
    // A file written by hand may hold a mode the page does not offer: it is shown as it is.
    const odd = panel(status({ preferences: { default_match_mode: 'never_match', clipboard_clear_seconds: 45 } }));
    expect(selectOptions(odd, 'browser-match-mode').at(-1)).toBe('never_match*=never_match');
    expect(selectOptions(odd, 'browser-clipboard-seconds').at(-1)).toBe('45*=45');
  });

  it('lists the recent events with their operation, outcome and time', () => {
    const html = panel(
      status(
        {},
        {
          lastConnectedAt: '2026-12-17T03:00:02Z',
          events: [
            {
              operation: 'get_credentials',
              success: false,
              reason: 'origin_mismatch',
              occurredAt: '2026-12-17T03:00:02Z',
            },
            { operation: 'status', success: true, reason: 'ok', occurredAt: '2026-12-17T03:00:01Z' },
          ],
        },
      ),
    );
    expect(html).not.toContain('data-testid="browser-last-connection">暂无<');
    const rows = [...(html.match(/<tbody>.*?<\/tbody>/)?.[0] ?? '').matchAll(/<tr>(.*?)<\/tr>/g)].map(([, row]) =>
      [...row.matchAll(/<td[^>]*>([^<]*)<\/td>/g)].map(([, cell]) => cell),
    );
    expect(rows.map((r) => r.slice(0, 2))).toEqual([
      ['get_credentials', '拒绝：origin_mismatch'],
      ['status', '通过'],
    ]);
    expect(rows.every((r) => /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}$/.test(r[2]))).toBe(true);
  });

  it('lists the pending capture proposals with 确认 and 拒绝, before the security events', () => {
    const proposal = (captureId: string, operation: string, usernameHint: string): CaptureProposal => ({
      captureId,
      operation,
      site: 'https://login.example.com',
      title: 'Example',
      usernameHint,
      expiresAt: 0,
    });
    const html = draw(
      <CaptureProposalList
        proposals={[proposal('c1', 'propose_save', 'a***@example.com'), proposal('c2', 'propose_update', '')]}
        busy={false}
        onDecide={() => {}}
      />,
    );
    expect(html).toContain('<h3>网页保存与更新确认</h3>');
    const rows = [...html.matchAll(/<tr data-testid="capture-proposal">(.*?)<\/tr>/g)].map(([, row]) => row);
    expect(rows).toHaveLength(2);
    expect(rows[0]).toContain(
      '<td>保存新登录</td><td>https://login.example.com</td><td>Example</td><td>a***@example.com</td>',
    );
    expect(rows[1]).toContain('<td>更新已有登录</td>');
    expect(rows.every((row) => row.includes('>确认</button>') && row.includes('>拒绝</button>'))).toBe(true);
    expect(draw(<CaptureProposalList proposals={[]} busy={false} onDecide={() => {}} />)).toContain(
      '暂无等待确认的网页登录建议。',
    );
    const withList = panel(status({}), <CaptureProposalList proposals={[]} busy={false} onDecide={() => {}} />);
    expect(withList.indexOf('网页保存与更新确认')).toBeGreaterThan(withList.indexOf('浏览器操作权限'));
    expect(withList.indexOf('网页保存与更新确认')).toBeLessThan(withList.indexOf('最近安全事件'));
  });
});

describe('hosted sync section', () => {
  const section = (
    sync: Record<string, unknown>,
    remoteUnlock?: Record<string, unknown>,
    apple: Record<string, unknown> = { enabled: false, status: 'disabled' },
  ) => {
    const data = { ...vault(), apple_sync: apple as never };
    const hostedAuto: HostedAutoSync = {
      nextRunAt: null,
      syncLine: '上次同步未完成，正在等待安全重试。',
      runNow: async () => {},
      switched: () => {},
    };
    return draw(
      <HostedAutoSyncContext.Provider value={hostedAuto}>
        <CloudSyncSection
          vault={{ ...data, remote_unlock: remoteUnlock, server_sync: { ...data.server_sync, ...sync } as never }}
          reloadVault={async () => data}
          vaultPath="/home/u/e2e.enc"
          displayName="E2E"
          rememberHostedSync={() => {}}
        />
      </HostedAutoSyncContext.Provider>,
    );
  };

  it('offers the authenticator before a binding, and no history until the vault is set up', () => {
    const html = section({ status: 'not_configured' });
    expect(html).toContain('生成云同步验证器');
    expect(html).not.toContain('绑定云同步</button>');
    expect(html).not.toContain('保存远程版本');
    expect(html).not.toContain('data-cloud-totp-input');
    // The automatic switch can be used; a run needs a configured vault.
    expect(html).toMatch(/<input type="checkbox" role="switch" data-testid="cloud-sync-automatic-switch"\/>/);
    expect(html).not.toContain('手动立即同步');
  });

  it('once bound, offers the remote versions and the code input the focus request lands on', () => {
    for (const html of [
      section({ enabled: true, totp_bound: true, status: 'synced' }),
      section({ status: 'not_configured' }, { enabled: true, account_id: 'a' }),
    ]) {
      expect(html).not.toContain('生成云同步验证器');
      expect(html).toContain('保存远程版本');
      expect(html).toContain('刷新远程历史');
      expect(html.match(/data-cloud-totp-input/g)?.length).toBe(1);
      // Saving a version takes the code as an upload does (the history check after it needs it).
      expect(html).toContain('恢复和保存远程版本需要当前验证码');
      expect(html).toContain('手动立即同步');
      // The last run's line stands in for a failure of the section's own.
      expect(html).toContain('上次同步未完成，正在等待安全重试。');
    }
  });

  it('disables what cannot work while folder sync is on, says why and offers to switch it off', () => {
    const folderOn = { enabled: true, status: 'synced' };
    const unbound = section({ status: 'not_configured' }, undefined, folderOn);
    expect(unbound).toMatch(/<button type="button" data-testid="cloud-sync-generate" disabled="" title="[^"]+">/);
    expect(unbound).toContain('data-testid="cloud-sync-excludes-folder-end"');
    expect(unbound).toMatch(/data-testid="cloud-sync-automatic-switch" disabled=""/);
    const bound = section({ enabled: true, totp_bound: true, status: 'disabled' }, undefined, folderOn);
    expect(bound).toMatch(/data-testid="cloud-sync-automatic-switch" disabled=""/);
    expect(bound).toContain('data-testid="cloud-sync-automatic-excluded-end"');
    for (const html of [unbound, bound]) expect(html).toContain('请先关闭同步文件夹设备同步');
    // Switching automatic sync off still works while both are on.
    const both = section({ enabled: true, totp_bound: true, automatic: true, status: 'synced' }, undefined, folderOn);
    expect(both).not.toMatch(/data-testid="cloud-sync-automatic-switch"[^>]*disabled/);
    // Folder sync off: nothing disabled for it.
    const plain = section({ status: 'not_configured' });
    expect(plain).toMatch(/<button type="button" data-testid="cloud-sync-generate">/);
    expect(plain).not.toContain('cloud-sync-excludes-folder');
  });

  it('counts down to the next run only while automatic sync is on', () => {
    const on = section({ enabled: true, totp_bound: true, automatic: true, status: 'synced' });
    expect(on).toContain('下次自动重试：');
    expect(on).toContain('即将重试');
    expect(on).toMatch(/role="switch" data-testid="cloud-sync-automatic-switch" checked=""/);
    expect(section({ enabled: true, totp_bound: true, status: 'synced' })).not.toContain('下次自动重试：');
  });
});

describe('devices and new-device requests', () => {
  const panel = (devices: unknown, data = vault()) => {
    const list: DeviceList = {
      devices: readAuthorizedDevices(devices),
      pending: [],
      refresh: async () => {},
      removeDevice: () => {},
      dropRequest: () => {},
    };
    return draw(
      <DeviceListContext.Provider value={list}>
        <DevicesPanel vault={data} endSession={async () => {}} />
      </DeviceListContext.Provider>,
    );
  };
  const entry = (device_id: string, device_name: string, is_current: boolean) => ({
    device_id,
    device_name,
    platform: 'linux',
    app_version: '1.0',
    created_at: '2026-12-01T00:00:00Z',
    is_current,
  });

  it('offers this computer sign-out and the other devices revocation', () => {
    const html = panel([entry('a', '电脑 A', true), entry('b', '电脑 B', false)]);
    expect(html).toContain('电脑 A · 当前设备');
    expect(html.match(/退出并撤销本机授权/g)?.length).toBe(1);
    expect(html.match(/撤销这台设备/g)?.length).toBe(1);
    expect(html).not.toContain('登记本机为首台受信任设备');
  });

  it('without devices, says so and offers registering this computer where an authenticator is bound', () => {
    const bound = { ...vault(), remote_unlock: { ...vault().remote_unlock, enabled: true } };
    const html = panel([], bound);
    expect(html).toContain('当前保险箱尚未建立云端设备授权，或设备列表暂时不可用。');
    expect(html).toContain('登记本机为首台受信任设备');
    // A plain local vault has no code to give: registering is not offered, and it says why.
    const plain = panel([]);
    expect(plain).not.toContain('登记本机为首台受信任设备');
    expect(plain).toContain(BOOTSTRAP_UNAVAILABLE_TEXT);
  });

  it('offers the numbers only to a request waiting for a trusted device', () => {
    const request = (status: string) =>
      readPendingRequests([{ request_id: 'r', status, device_name: '新电脑', choices: ['12', '47', '83'] }])[0];
    const waiting = draw(
      <PendingDeviceDialog request={request('waiting_for_trusted_device')} onDone={() => {}} setStatus={() => {}} />,
    );
    expect(waiting).toContain('新设备正在申请打开此保险箱');
    for (const label of ['12', '47', '83', '拒绝申请', '不是我操作']) expect(waiting).toContain(`>${label}</button>`);
    const cooling = draw(
      <PendingDeviceDialog request={request('cooling_down')} onDone={() => {}} setStatus={() => {}} />,
    );
    expect(cooling).toContain('新设备正在进行 48 小时丢失恢复');
    expect(cooling).not.toContain('>47</button>');
    expect(cooling).toContain('>拒绝申请</button>');
  });
});
