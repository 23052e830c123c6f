import { useState, type ReactNode } from 'react';
import * as bridge from '../bridge';
import { CATEGORY_ICONS, categoryDialogChoice } from '../logic/catalog';
import { mapGeneratorError } from '../logic/errors';
import {
  PASSPHRASE_DEFAULTS,
  PASSWORD_DEFAULTS,
  strengthLabel,
  type PassphraseConfig,
  type PasswordConfig,
} from '../logic/generator';
import type { Category, Project, Template } from '../logic/types';
import { Icon } from './Icon';
import { Modal } from './Modal';
import { usePage } from './pageContext';

const HELP_SECTIONS: [string, string][] = [
  [
    '1. 创建或打开保险箱',
    '在入口页选择“创建新保险箱”，填写名称、保存位置和主密码即可创建；已有的 .enc 文件可用文件夹按钮加入列表，再输入主密码解锁。',
  ],
  [
    '2. 普通模式和高级模式',
    '普通模式只用主密码加密本机文件；高级模式还需要远程授权和 Google 验证码，适合需要多一道保护的保险箱。',
  ],
  [
    '3. 新增和整理资料',
    '点击“新增记录”选择类目和模板填写内容；类目和项目可以新增、编辑、拖动排序，只有空的类目和项目可以删除。',
  ],
  ['4. 密码生成器', '生成器可以生成随机密码或口令，复制后会按设置自动清空剪贴板，也可以直接填入正在编辑的密码字段。'],
  [
    '5. 浏览器集成',
    '安装浏览器扩展并在设置中完成注册后，可以在浏览器中填充和保存登录信息，每次使用都需要保险箱处于解锁状态。',
  ],
  [
    '6. 密码健康和泄露检查',
    '密码健康会检查弱密码、重复密码和长期未更新的密码，泄露检查只发送密码摘要的前缀，不发送密码本身。',
  ],
  ['7. 本地备份和云端备份', '本地备份把加密文件保存到你选择的文件夹；云端备份保存加密后的版本，服务端无法看到内容。'],
  ['8. 换电脑恢复', '把原来的 .enc 文件复制到新电脑并加入列表，用原主密码解锁；开启云端同步的保险箱也可以从云端恢复。'],
  ['9. 导入、导出与迁移', '导入前会先预览和检查重复项；明文导出需要再次确认，导出的文件不加密，请妥善处理。'],
  [
    '10. 未完成记录和回收站',
    '编辑中的内容会自动加密保存为未完成记录，可以继续编辑或删除；删除的记录在回收站保留 30 天。',
  ],
  [
    '11. 锁定和退出',
    '点击“锁定保险库”立即锁定；长时间无操作或窗口失去焦点也会按设置自动锁定，全局快捷键可以紧急锁定。',
  ],
  [
    '12. 常见故障',
    '解锁失败时请确认主密码和所选文件；多次输错需要等待倒计时结束；文件找不到时请重新选择原来的 .enc 文件。',
  ],
];

export function HelpDialog({ onClose }: { onClose(): void }) {
  return (
    <Modal
      title="Quillmar 使用说明"
      onClose={onClose}
      wide
      footer={
        <button type="button" className="primary" onClick={onClose}>
          我知道了
        </button>
      }
    >
      <p className="hint">这些说明只解释日常使用流程，不显示任何密码、密钥或保险箱内容。</p>
      <div className="help-sections">
        {HELP_SECTIONS.map(([title, text]) => (
          <section key={title}>
            <h3>{title}</h3>
            <p>{text}</p>
          </section>
        ))}
      </div>
    </Modal>
  );
}

interface Generated {
  value: string;
  strength: string;
  entropyBits?: number;
}

export function GeneratorDialog({ onClose, onApply }: { onClose(): void; onApply?: (value: string) => void }) {
  const page = usePage();
  const [mode, setMode] = useState<'password' | 'passphrase'>('password');
  const [password, setPassword] = useState<PasswordConfig>(PASSWORD_DEFAULTS);
  const [passphrase, setPassphrase] = useState<PassphraseConfig>(PASSPHRASE_DEFAULTS);
  const [result, setResult] = useState<Generated | null>(null);
  const [error, setError] = useState('');

  const updatePassword = (update: Partial<PasswordConfig>) => {
    setPassword((c) => ({ ...c, ...update }));
    setResult(null);
  };
  const updatePassphrase = (update: Partial<PassphraseConfig>) => {
    setPassphrase((c) => ({ ...c, ...update }));
    setResult(null);
  };

  const generate = async () => {
    setError('');
    try {
      const answer = await bridge.invoke<Generated>(
        mode === 'password' ? 'generate_secure_password' : 'generate_secure_passphrase',
        { config: mode === 'password' ? password : passphrase },
      );
      setResult(answer);
    } catch (e) {
      setError(mapGeneratorError(bridge.errorText(e)));
    }
  };

  const bool = (label: string, checked: boolean, set: (v: boolean) => void) => (
    <label className="checkbox">
      <input type="checkbox" checked={checked} onChange={(e) => set(e.target.checked)} />
      {label}
    </label>
  );
  const num = (label: string, value: number, set: (v: number) => void, min: number, max: number) => (
    <label>
      {label}
      <input type="number" min={min} max={max} value={value} onChange={(e) => set(Number(e.target.value))} />
    </label>
  );

  return (
    <Modal
      title="密码和口令生成器"
      onClose={onClose}
      wide
      footer={
        <>
          <button type="button" onClick={onClose}>
            关闭
          </button>
          <button type="button" onClick={() => void generate()} className="primary">
            生成
          </button>
        </>
      }
    >
      <div role="tablist" aria-label="生成方式" className="tabs small">
        <button
          type="button"
          role="tab"
          aria-selected={mode === 'password'}
          className={mode === 'password' ? 'active' : ''}
          onClick={() => {
            setMode('password');
            setResult(null);
          }}
        >
          随机密码
        </button>
        <button
          type="button"
          role="tab"
          aria-selected={mode === 'passphrase'}
          className={mode === 'passphrase' ? 'active' : ''}
          onClick={() => {
            setMode('passphrase');
            setResult(null);
          }}
        >
          随机口令
        </button>
      </div>
      {mode === 'password' ? (
        <div className="generator-grid">
          {num('长度', password.length, (v) => updatePassword({ length: v }), 4, 256)}
          {bool('大写字母', password.uppercase, (v) => updatePassword({ uppercase: v }))}
          {bool('小写字母', password.lowercase, (v) => updatePassword({ lowercase: v }))}
          {bool('数字', password.digits, (v) => updatePassword({ digits: v }))}
          {bool('符号', password.symbols, (v) => updatePassword({ symbols: v }))}
          {bool('排除易混淆字符', password.excludeAmbiguous, (v) => updatePassword({ excludeAmbiguous: v }))}
          {bool('自定义符号', password.useCustomSymbols, (v) => updatePassword({ useCustomSymbols: v }))}
          <label>
            符号集合
            <input
              value={password.customSymbols}
              disabled={!password.useCustomSymbols}
              onChange={(e) => updatePassword({ customSymbols: e.target.value })}
            />
          </label>
          {num('最少大写', password.minUppercase, (v) => updatePassword({ minUppercase: v }), 0, 64)}
          {num('最少小写', password.minLowercase, (v) => updatePassword({ minLowercase: v }), 0, 64)}
          {num('最少数字', password.minDigits, (v) => updatePassword({ minDigits: v }), 0, 64)}
          {num('最少符号', password.minSymbols, (v) => updatePassword({ minSymbols: v }), 0, 64)}
          {bool('避免连续重复', password.preventRepeated, (v) => updatePassword({ preventRepeated: v }))}
          {bool('避免顺序字符', password.preventSequential, (v) => updatePassword({ preventSequential: v }))}
        </div>
      ) : (
        <div className="generator-grid">
          {num('单词数量', passphrase.wordCount, (v) => updatePassphrase({ wordCount: v }), 3, 20)}
          <label>
            分隔符
            <input
              value={passphrase.separator}
              maxLength={3}
              onChange={(e) => updatePassphrase({ separator: e.target.value })}
            />
          </label>
          {bool('首字母大写', passphrase.capitalizeWords, (v) => updatePassphrase({ capitalizeWords: v }))}
          {bool('全部小写', passphrase.lowercaseWords, (v) => updatePassphrase({ lowercaseWords: v }))}
          {bool('加入数字', passphrase.addNumber, (v) => updatePassphrase({ addNumber: v }))}
          {bool('加入符号', passphrase.addSymbol, (v) => updatePassphrase({ addSymbol: v }))}
          <label>
            数字和符号位置
            <select
              value={passphrase.affixPosition}
              onChange={(e) => updatePassphrase({ affixPosition: e.target.value })}
            >
              <option value="random">随机</option>
              <option value="start">开头</option>
              <option value="end">结尾</option>
            </select>
          </label>
        </div>
      )}
      {error && (
        <p className="form-error" role="alert">
          {error}
        </p>
      )}
      {result && (
        <div className="generator-result">
          <code aria-label="生成结果">{result.value}</code>
          <div className="row-actions">
            <span className={`strength ${result.strength}`}>{strengthLabel(result.strength)}</span>
            <button type="button" onClick={() => void page.copyPlain(result.value)}>
              复制
            </button>
            {onApply && (
              <button
                type="button"
                className="primary"
                onClick={() => {
                  onApply(result.value);
                  onClose();
                }}
              >
                填入密码字段
              </button>
            )}
          </div>
        </div>
      )}
    </Modal>
  );
}

/**
 * A form dialog with cancel and save (Enter in a field saves); it stays open while saving and
 * when the save fails.
 */
function SaveModal({
  title,
  onClose,
  onSave,
  children,
}: {
  title: string;
  onClose(): void;
  onSave(): Promise<boolean>;
  children: ReactNode;
}) {
  const [saving, setSaving] = useState(false);
  const save = async () => {
    if (saving) return;
    setSaving(true);
    const ok = await onSave().finally(() => setSaving(false));
    if (ok) onClose();
  };
  return (
    <Modal
      title={title}
      onClose={onClose}
      onSubmit={() => void save()}
      footer={
        <>
          <button type="button" onClick={onClose}>
            取消
          </button>
          <button type="submit" className="primary" disabled={saving}>
            {saving ? '处理中...' : '保存'}
          </button>
        </>
      }
    >
      {children}
    </Modal>
  );
}

export function CategoryDialog({
  category,
  templates,
  onClose,
  onSave,
}: {
  category: Category | null;
  templates: Template[];
  onClose(): void;
  onSave(values: { name: string; icon: string; default_template_id: string }): Promise<boolean>;
}) {
  const [name, setName] = useState(category?.name ?? '');
  // Empty until the user picks one: then the choice follows the name.
  const [icon, setIcon] = useState(category?.icon ?? '');
  const [pickedTemplate, setPickedTemplate] = useState(category?.default_template_id ?? '');
  const [error, setError] = useState('');
  const { templateId, icon: chosen } = categoryDialogChoice(name, templates, { templateId: pickedTemplate, icon });
  const save = async () => {
    if (name.trim() === '') {
      setError('请输入类目名称');
      return false;
    }
    return onSave({ name: name.trim(), icon: chosen, default_template_id: templateId });
  };
  return (
    <SaveModal title={category ? '编辑类目' : '新增类目'} onClose={onClose} onSave={save}>
      <label>
        类目名称
        <input
          value={name}
          onChange={(e) => {
            setName(e.target.value);
            setError('');
          }}
          aria-invalid={error !== ''}
          aria-describedby={error ? 'category-name-error' : undefined}
        />
      </label>
      {error && (
        <p id="category-name-error" className="field-error" role="alert">
          {error}
        </p>
      )}
      <fieldset className="icon-choices">
        <legend>图标</legend>
        {CATEGORY_ICONS.map(([value, label]) => (
          <button
            key={value}
            type="button"
            className={chosen === value ? 'selected' : ''}
            aria-pressed={chosen === value}
            aria-label={label}
            title={label}
            onClick={() => setIcon(value)}
          >
            <Icon name={value} />
          </button>
        ))}
        <button type="button" className="link-button" onClick={() => setIcon('')}>
          按名称自动选择
        </button>
      </fieldset>
      <label>
        默认模板
        <select value={templateId} onChange={(e) => setPickedTemplate(e.target.value)}>
          {templates.map((t) => (
            <option key={t.id} value={t.id}>
              {t.name}
            </option>
          ))}
        </select>
      </label>
    </SaveModal>
  );
}

export function ProjectDialog({
  project,
  onClose,
  onSave,
}: {
  project: Project | null;
  onClose(): void;
  onSave(values: { name: string; description: string }): Promise<boolean>;
}) {
  const [name, setName] = useState(project?.name ?? '');
  const [description, setDescription] = useState(project?.description ?? '');
  const [error, setError] = useState('');
  const save = async () => {
    if (name.trim() === '') {
      setError('请输入项目名称');
      return false;
    }
    return onSave({ name: name.trim(), description });
  };
  return (
    <SaveModal title={project ? '编辑项目' : '新增项目'} onClose={onClose} onSave={save}>
      <label>
        项目名称
        <input
          value={name}
          onChange={(e) => {
            setName(e.target.value);
            setError('');
          }}
          aria-invalid={error !== ''}
          aria-describedby={error ? 'project-name-error' : undefined}
        />
      </label>
      {error && (
        <p id="project-name-error" className="field-error" role="alert">
          {error}
        </p>
      )}
      <label>
        说明（可选）
        <textarea rows={3} value={description} onChange={(e) => setDescription(e.target.value)} />
      </label>
    </SaveModal>
  );
}
