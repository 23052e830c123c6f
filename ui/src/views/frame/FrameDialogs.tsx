import * as bridge from '../../bridge';
import { ORGANISERS, type OrganiserItem, type OrganiserKind } from '../../logic/organisers';
import type { Category, Project, Template, VaultData } from '../../logic/types';
import { usePage } from '../pageContext';
import { GeneratorDialog } from '../GeneratorDialog';
import { HelpDialog } from '../HelpDialog';
import { CategoryDialog, ProjectDialog } from '../OrganiserDialogs';

export type FrameDialog =
  | { kind: 'help' }
  | { kind: 'generator'; fieldKey?: string }
  | { kind: 'organiser'; of: OrganiserKind; item: OrganiserItem | null }
  | null;

interface Props {
  dialog: FrameDialog;
  templates: Template[];
  onClose(): void;
  /** Puts a generated value into the open editor's field; absent when no editor field asked. */
  onApplyGenerated: ((fieldKey: string, value: string) => void) | undefined;
  reloadVault(): Promise<VaultData>;
  /** A new category or project with an overview of its own was saved: the frame shows it. */
  onItemCreated(kind: OrganiserKind, id: string): void;
}

/** The frame's own dialogs: help, the generator, and the category and project editors. */
export function FrameDialogs({ dialog, templates, onClose, onApplyGenerated, reloadVault, onItemCreated }: Props) {
  const page = usePage();
  const onSaveItem = async (kind: OrganiserKind, existing: OrganiserItem | null, values: object) => {
    const org = ORGANISERS[kind];
    try {
      const answer = await bridge.invoke<OrganiserItem>(org.save.command(existing), org.save.args(existing, values));
      await reloadVault();
      if (!existing && org.hasOverview && answer?.id) onItemCreated(kind, answer.id);
      page.setStatus(existing ? org.save.saved : org.save.added);
      return true;
    } catch (e) {
      page.setStatus(bridge.errorText(e) || org.save.failed);
      return false;
    }
  };
  if (!dialog) return null;
  if (dialog.kind === 'help') return <HelpDialog onClose={onClose} />;
  if (dialog.kind === 'generator') {
    const { fieldKey } = dialog;
    return (
      <GeneratorDialog
        onClose={onClose}
        onApply={fieldKey && onApplyGenerated ? (value) => onApplyGenerated(fieldKey, value) : undefined}
      />
    );
  }
  if (dialog.of === 'category')
    return (
      <CategoryDialog
        category={dialog.item as Category | null}
        templates={templates}
        onClose={onClose}
        onSave={(values) => onSaveItem('category', dialog.item, values)}
      />
    );
  return (
    <ProjectDialog
      project={dialog.item as Project | null}
      onClose={onClose}
      onSave={(values) => onSaveItem('project', dialog.item, values)}
    />
  );
}
