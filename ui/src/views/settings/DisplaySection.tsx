import { usePage } from '../pageContext';

export function DisplaySection() {
  const page = usePage();
  return (
    <div className="settings-panel settings-grid">
      <label>
        左侧类目列表
        <select
          data-testid="display-categories"
          value={page.prefs.showEmptyCategories ? 'all' : 'used'}
          onChange={(e) => page.setPrefs({ showEmptyCategories: e.target.value === 'all' })}
        >
          <option value="all">显示所有类目</option>
          <option value="used">只显示有记录的类目</option>
        </select>
      </label>
      <label>
        记录详情空字段
        <select
          data-testid="display-empty-fields"
          value={page.prefs.showEmptyRecordFields ? 'show' : 'hide'}
          onChange={(e) => page.setPrefs({ showEmptyRecordFields: e.target.value === 'show' })}
        >
          <option value="hide">隐藏空字段（默认）</option>
          <option value="show">显示空字段</option>
        </select>
      </label>
    </div>
  );
}
