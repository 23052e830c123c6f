// Test-only: the page asks through window.postMessage({quillmarBridge: {id,
// type, payload}}); the answer is written into the page as
// <pre data-answer="id">JSON</pre> for the test to read. The type "fill" asks
// for the page's matches, then fills the login form with the first one. A
// submitted login form is proposed for saving (answer id "submit-<n>").
let submits = 0;

function answers() {
  let box = document.getElementById('quillmar-bridge-answers');
  if (!box) {
    box = document.createElement('div');
    box.id = 'quillmar-bridge-answers';
    document.body.appendChild(box);
  }
  return box;
}

function record(id, answer) {
  const line = document.createElement('pre');
  line.dataset.answer = id;
  line.textContent = JSON.stringify(answer);
  answers().appendChild(line);
}

function ask(type, payload) {
  return chrome.runtime.sendMessage({ type, payload });
}

function loginFields() {
  return {
    username: document.querySelector('input[name=username]'),
    password: document.querySelector('input[type=password]'),
  };
}

// The reply without the login it may carry: the form shows that.
function withoutSecrets(answer) {
  if (!answer.reply || !answer.reply.payload) return answer;
  const payload = { ...answer.reply.payload };
  delete payload.username;
  delete payload.password;
  return { ...answer, reply: { ...answer.reply, payload } };
}

async function fill() {
  const frameOrigin = location.origin;
  const summaries = await ask('match_summaries', { frameOrigin });
  const records = summaries.reply && summaries.reply.payload ? summaries.reply.payload.records : [];
  if (!records || records.length === 0) return { summaries };
  // An http page on an address is always high risk: the user's confirmation is given here.
  const filled = await ask('request_fill', { grantId: records[0].grantId, riskConfirmed: true, frameOrigin });
  const fields = loginFields();
  if (filled.reply && filled.reply.ok) {
    fields.username.value = filled.reply.payload.username;
    fields.password.value = filled.reply.payload.password;
  }
  return { summaries, fill: withoutSecrets(filled) };
}

window.addEventListener('message', (event) => {
  if (event.source !== window || !event.data || !event.data.quillmarBridge) return;
  const { id, type, payload } = event.data.quillmarBridge;
  const done = type === 'fill' ? fill() : ask(type, payload);
  done.then(
    (answer) => record(id, answer),
    (error) => record(id, { error: String(error) }),
  );
});

document.addEventListener(
  'submit',
  (event) => {
    const form = event.target;
    const fields = loginFields();
    if (!fields.username || !fields.password || !form.contains(fields.password)) return;
    event.preventDefault();
    submits += 1;
    const id = `submit-${submits}`;
    ask('propose_save', {
      actionOrigin: new URL(form.action, location.href).origin,
      password: fields.password.value,
      title: document.title,
      username: fields.username.value,
    }).then(
      (answer) => record(id, answer),
      (error) => record(id, { error: String(error) }),
    );
  },
  true,
);

answers();
document.documentElement.dataset.quillmarBridge = 'ready';
