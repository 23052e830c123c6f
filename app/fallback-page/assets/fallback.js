// Placeholder page used while the application is built without the web UI:
// it shows that the page loaded from the embedded table and that the bridge
// reaches the core.
const root = document.getElementById('root');
root.innerHTML = `
  <main class="panel">
    <img src="/brand/quillmar-mark.svg" alt="" />
    <h1>Quillmar</h1>
    <p>一个专门保存密码、密钥、私密信息的安全保险箱。</p>
    <p id="status" data-state="pending">…</p>
  </main>`;

const status = document.getElementById('status');
const bridge = window.quillmar;
if (!bridge) {
  status.dataset.state = 'error';
  status.textContent = 'desktop shell unavailable';
} else {
  bridge
    .invoke('quillmar_current_version', {})
    .then((version) => {
      status.dataset.state = 'ready';
      status.textContent = `Version ${version}`;
    })
    .catch((error) => {
      status.dataset.state = 'error';
      status.textContent = String(error);
    });
}
