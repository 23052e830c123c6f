import * as bridge from '../bridge';
import { categoryIcon, templateAndCategory, templateColors } from '../logic/catalog';
import { formatPastTime, formatTime } from '../logic/format';
import { extraFieldKeys, extraFieldLabel, importedFrom } from '../logic/extraFields';
import { isSecretMarkerKey } from '../logic/recordForm';
import type { Project, VaultData, VaultRecord } from '../logic/types';
import { Icon } from './Icon';
import { usePage } from './pageContext';
import { isSecretField } from './RecordEditor';
import { isFieldShown, RecordFieldRow, type ShownField } from './RecordFieldRow';

const QUICK_KINDS: [string, string, string[]][] = [
  ['域名/网站', '网站', ['website']],
  ['服务器', '服务器', ['server']],
  ['数据库', '数据库', ['database']],
  ['API Key', 'API', ['api_key']],
  ['支付/银行卡', '银行卡', ['bank_card']],
  ['证件', '证件', ['document']],
];

/** Opens an SSH session to a server record in a terminal; secrets stay out of the command line. */
async function connectToServer(record: VaultRecord, setStatus: (text: string) => void) {
  const f = record.fields;
  const host = ['host', 'hostname', 'ip', 'server'].map((k) => f[k] ?? '').find((v) => v.trim() !== '') ?? '';
  const protocol = /rdp/i.test(`${f.protocol ?? ''} ${f.connection_type ?? ''}`) ? 'rdp' : 'ssh';
  if (host === '') {
    setStatus('连接失败：请先填写服务器 IP 或域名。');
    return;
  }
  try {
    await bridge.invoke('launch_server_connection', {
      input: { protocol, host, port: f.port ?? '', username: f.username || f.user || '' },
    });
    setStatus('已打开 SSH 连接窗口。密码或私钥不会进入命令行，请按需复制使用。');
  } catch {
    setStatus(
      protocol === 'rdp'
        ? 'macOS 版暂不提供 RDP 快速连接，请使用已安装的远程桌面客户端。'
        : '无法打开 SSH，请确认系统 Terminal 和 /usr/bin/ssh 可用。',
    );
  }
}

/** A record as the detail pane shows it: its fields (secrets masked), tags and times. */
export function RecordDetail({
  record,
  vault,
  onEdit,
  onDelete,
}: {
  record: VaultRecord;
  vault: VaultData;
  onEdit(): void;
  onDelete(): void;
}) {
  const page = usePage();
  const template = vault.templates.find((t) => t.id === record.template_id);
  const category = vault.categories.find((c) => c.id === record.category_id);
  const project = vault.projects.find((p) => p.id === record.project_id);
  const colors = templateColors(template);
  const fields = (template?.fields ?? []).filter((f) => !isSecretMarkerKey(f.key));
  const isServer = template?.type === 'server';
  // What the record holds beyond its template (an import's TOTP secret, folder, custom fields).
  const extras: ShownField[] = extraFieldKeys(record.fields, template)
    .map((key) => ({
      key,
      label: extraFieldLabel(record.fields, key),
      field_type: (record.fields[key] ?? '').includes('\n') ? 'textarea' : 'text',
      secret: false,
    }))
    .filter((field) => isFieldShown(record, field, page.prefs.showEmptyRecordFields));
  return (
    <article className="detail" aria-labelledby="detail-title">
      <div className="detail-head" style={{ borderColor: colors.border }}>
        <span
          className="record-icon large"
          style={{ color: colors.color, background: colors.soft, borderColor: colors.border }}
        >
          <Icon name={category ? categoryIcon(category, vault.templates) : 'record'} size={22} />
        </span>
        <div>
          <h2 id="detail-title">{record.title || '未命名记录'}</h2>
          <div className="record-meta">
            {templateAndCategory(template?.name ?? '未知模板', category?.name ?? '未分类')}
            {project ? ` · ${project.name}` : ''} · {`查看 ${record.view_count ?? 0}`}
          </div>
          {importedFrom(record.fields) !== '' && (
            <div className="record-meta" data-testid="record-provenance">
              导入来源：{importedFrom(record.fields)}
            </div>
          )}
        </div>
        <div className="row-actions">
          {isServer && (
            <button type="button" onClick={() => void connectToServer(record, page.setStatus)}>
              连接服务器
            </button>
          )}
          <button type="button" className="edit-record" onClick={onEdit}>
            编辑
          </button>
          <button type="button" className="danger-outline" onClick={onDelete}>
            删除记录
          </button>
        </div>
      </div>
      <dl className="field-list">
        {fields.map((field) => (
          <RecordFieldRow key={field.key} record={record} field={{ ...field, secret: isSecretField(field) }} />
        ))}
        {record.tags.length > 0 && (
          <div className="field-row">
            <dt>标签</dt>
            <dd>
              {record.tags.map((t) => (
                <span key={t} className="tag">
                  {t}
                </span>
              ))}
            </dd>
          </div>
        )}
        <div className="field-row muted">
          <dt>创建时间</dt>
          <dd>{formatPastTime(record.created_at)}</dd>
        </div>
        <div className="field-row muted">
          <dt>更新时间</dt>
          <dd>{formatPastTime(record.updated_at)}</dd>
        </div>
      </dl>
      {extras.length > 0 && (
        <section className="extra-fields" aria-labelledby="extra-fields-title">
          <h3 id="extra-fields-title">其他字段</h3>
          <dl className="field-list">
            {extras.map((field) => (
              <RecordFieldRow key={field.key} record={record} field={field} />
            ))}
          </dl>
        </section>
      )}
    </article>
  );
}

/** A picked project without a picked record: its numbers and quick adds of common kinds. */
export function ProjectOverview({
  project,
  vault,
  onQuickAdd,
}: {
  project: Project;
  vault: VaultData;
  onQuickAdd(names: string[], types: string[]): void;
}) {
  const linked = vault.records.filter((r) => r.project_id === project.id);
  const last = linked.reduce(
    (acc, r) => (Date.parse(r.updated_at) > Date.parse(acc) || acc === '' ? r.updated_at : acc),
    '',
  );
  return (
    <article className="detail project-overview" aria-labelledby="project-title">
      <h2 id="project-title">项目总览</h2>
      <h3>{project.name}</h3>
      <dl className="field-list">
        <div className="field-row">
          <dt>添加时间</dt>
          <dd>{formatTime(project.created_at ?? '')}</dd>
        </div>
        <div className="field-row">
          <dt>关联记录</dt>
          <dd>{linked.length}</dd>
        </div>
        <div className="field-row">
          <dt>最后更新</dt>
          <dd>{last ? formatPastTime(last) : '-'}</dd>
        </div>
        <div className="field-row">
          <dt>说明</dt>
          <dd>{project.description || '暂无说明'}</dd>
        </div>
      </dl>
      <div className="quick-add">
        {QUICK_KINDS.map(([label, name, types]) => (
          <button key={label} type="button" onClick={() => onQuickAdd([name], types)}>
            <Icon name="plus" size={14} /> {label}
          </button>
        ))}
      </div>
    </article>
  );
}
