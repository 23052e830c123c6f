// The stored vault types as the page receives them (snake_case JSON keys).

export interface ReminderInput {
  enabled: boolean;
  title: string;
  remind_at: string;
  advance_days: number[];
  notify_in_app: boolean;
  notify_telegram: boolean;
  message_template: string;
}

export interface VaultRecord {
  id: string;
  category_id: string;
  template_id: string;
  project_id: string;
  title: string;
  fields: Record<string, string>;
  favorite: boolean;
  view_count: number;
  tags: string[];
  reminder_enabled: boolean;
  reminder_ids: string[];
  created_at: string;
  updated_at: string;
  reminder?: ReminderInput | null;
  /** get_record_for_edit's digest of the record, which update_record takes back as expectedDigest. */
  edit_digest?: string;
  [extra: string]: unknown;
}

export interface Category {
  id: string;
  name: string;
  icon: string;
  default_template_id: string;
  sort_order: number;
  created_at?: string;
  updated_at?: string;
}

export interface Project {
  id: string;
  name: string;
  description: string;
  sort_order: number;
  created_at?: string;
  updated_at?: string;
}

export interface TemplateField {
  key: string;
  label: string;
  field_type: string;
  sensitive: boolean;
  required: boolean;
  placeholder: string;
  options: string[];
  sort_order: number;
}

export interface Template {
  id: string;
  name: string;
  type: string;
  color: string;
  is_system: boolean;
  fields: TemplateField[];
  created_at?: string;
  updated_at?: string;
}

export interface Reminder {
  id: string;
  record_id: string;
  enabled: boolean;
  title: string;
  remind_at: string;
  repeat: string;
  advance_days: number[];
  notify_in_app: boolean;
  notify_telegram: boolean;
  message_template: string;
  last_sent_at?: string | null;
  created_at?: string;
  updated_at?: string;
}

export interface VaultDraft {
  id: string;
  source_record_id: string;
  category_id: string;
  template_id: string;
  project_id: string;
  title: string;
  fields: Record<string, string>;
  favorite: boolean;
  tags: string[];
  reminder_enabled: boolean;
  reminder: ReminderInput | null;
  created_at: string;
  updated_at: string;
  /** An edit's record as the editor loaded it (unmasked; only from get_draft_for_edit). Absent: new, or an older draft. */
  base?: VaultRecord | null;
}

export interface RecycleBinEntry {
  id: string;
  record: VaultRecord;
  reminders: Reminder[];
  deleted_at: string;
  purge_at: string;
}

export interface LoginHistoryEntry {
  id: string;
  vault_name: string;
  device_id: string;
  device_name: string;
  success: boolean;
  auth_mode: string;
  ip_address: string;
  region: string;
  failure_code: string;
  occurred_at: string;
}

export interface BackupTarget {
  enabled: boolean;
  automatic: boolean;
  trigger: string;
  interval_minutes: number;
  keep_latest: number;
  backup_dir: string;
  last_backup_at: string;
  pending: boolean;
  [extra: string]: unknown;
}

export interface VaultData {
  vault_id: string;
  created_at: string;
  updated_at: string;
  categories: Category[];
  projects: Project[];
  templates: Template[];
  records: VaultRecord[];
  recycle_bin: RecycleBinEntry[];
  drafts: VaultDraft[];
  login_history: LoginHistoryEntry[];
  reminders: Reminder[];
  notification_settings: { telegram_message_safe_mode: boolean; [extra: string]: unknown };
  app_lock: { enabled: boolean; [extra: string]: unknown };
  backup_settings: { local: BackupTarget; remote: BackupTarget; [extra: string]: unknown };
  server_sync: { status: string; automatic?: boolean; enabled?: boolean; [extra: string]: unknown };
  apple_sync: { enabled?: boolean; status: string; [extra: string]: unknown };
  remote_unlock?: { enabled?: boolean; [extra: string]: unknown };
  [extra: string]: unknown;
}

/** What the page shows: the entry screen's tabs (and its check), the open vault, the app lock. */
export type Phase = 'checking' | 'unlock' | 'create' | 'restore' | 'unlocked' | 'app_locked';
