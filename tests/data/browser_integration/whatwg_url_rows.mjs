// Oracle rows for the in-house URL parser, from Node.js's own WHATWG URL.
// Regenerate with:
//   node tests/data/browser_integration/whatwg_url_rows.mjs \
//     > tests/data/browser_integration/whatwg_url_rows.json
// Each row: the input, and either "fails": true (URL throws) or the fields
// that both parsers produce. A row marked "differs" is one where Node's own
// IDNA code accepts a host that UTS #46 (and ICU, which the parser uses)
// refuses; the reason is given, and the parser must refuse it.

const hosts = [
  // Domains
  "example.com", "EXAMPLE.com", "example.com.", "example.com..", "a..b", ".", "..", "...",
  "localhost", "LOCALHOST", "app.localhost", "notlocalhost", "a_b.com", "a-.com", "-a.com",
  "ab--cd.com", "a*b", "a!b$c&d'e(f)g+h,i;j=k", "a~b", "intranet.zz", "shop.example.co.uk",
  // Percent-encoded and forbidden code points
  "%41.com", "%2e", "ex%00ample", "a%25b", "a%zz", "a%", "exa mple.com", "a<b", "a>b", "a^b",
  "a|b", "a\"b", "a`b", "a{b}", "a%7Cb", "a%20b", "%C3%BC.com", "%FF.com", "%E2%80%8D.com",
  // IPv4, the "ends in a number" rule
  "127.0.0.1", "127.1", "127.0.1", "0x7f.1", "0X7F.0.0.1", "0177.0.0.1", "2130706433",
  "0x7f000001", "017700000001", "1.2.3.256", "1.2.3.4.5", "1.2.3.4.", "1.2.3.4..", "256.0.0.1",
  "0xffffffff", "0x100000000", "4294967295", "4294967296", "1.16777215", "1.16777216",
  "1.2.65535", "1.2.65536", "08", "09.1", "0x", "0x.0x", "1.0x", "foo.0x", "foo.09", "foo.1",
  "foo.1.", "1.foo", "foo.0xg", "0xg", "999999999999999999999", "0xffffffffffffffffffff",
  "0.0.0.0", "0", "00", "0..0", "1.2.3.4.5.", "%31.%32.%33.%34", "１２７.0.0.1",
  // IPv6
  "[::1]", "[::]", "[1:2:3:4:5:6:7:8]", "[1:0:0:0:0:0:0:8]", "[1::]", "[::1.2.3.4]",
  "[::ffff:1.2.3.4]", "[::FFFF:7F00:1]", "[1:2:3:4:5:6:1.2.3.4]", "[1:2:3:4:5:6:7:1.2.3.4]",
  "[::1.2.3]", "[::1.2.3.04]", "[::1.2.3.256]", "[::1.2.3.4.5]", "[0:0:1:0:0:1:0:0]",
  "[1:0:0:2:0:0:0:3]", "[1:0:2:0:3:0:4:0]", "[FFFF::]", "[::1", "[::1]x", "[:1]", "[1:::2]",
  "[1:2:3:4:5:6:7:8:9]", "[1:2:3:4:5:6:7]", "[12345::]", "[::1%25eth0]", "[1:2::3:4]",
  "[1::2::3]", "[::1:]", "[::.1.2.3]", "[g::]", "[]", "[::1]]", "[[::1]]", "[0::0:0]",
  "[0000:0000:0000:0000:0000:0000:0000:0001]",
  // Internationalised names
  "bücher.example", "BÜCHER.example", "xn--bcher-kva.example", "XN--BCHER-KVA.example",
  "faß.de", "FASS.de", "ＥＸＡＭＰＬＥ.com", "例え.テスト", "xn--", "xn--a", "xn--zz-",
  "xn--nxasmq6b.com", "a\u200db.com", "a\u200cb.com", "\u00ad", "a\u00adb.com", "é.com",
  "e\u0301.com", "\u0301a.com", "①.com", "ℂ.com", "ﬀ.com", "\u2488.com", "a。b", "a．b",
  "ab\ufffd", "مثال.إختبار", "a.مثال", "\u0661.com", "\u202ea.com", "ß.example", "ς.example",
  "xn--fa-hia.de", "xn--ss-", "ab\u200d", "\u0915\u094d\u200d\u0937.com", "😀.com",
];

const asciiAce = "UTS #46 refuses a punycode label that decodes to ASCII only";
const differs = new Map([
  ["xn--zz-", asciiAce],
  ["xn--ss-", asciiAce],
  ["\u0661.com", "CheckBidi: a label in a Bidi domain name may not begin with a digit of class AN"],
]);

const schemes = ["http:", "https:", "HTTP:", "hTtPs:"];
const separators = ["//", "", "/", "///", "\\\\", "/\\", "\\/"];
const userinfos = ["", "u@", "u:p@", ":@", "@", ":p@", "a@b@", "u:p:q@", "%40@", "ü:é@",
  "u p@", "u:@", "@@"];
const ports = ["", ":", ":80", ":443", ":8080", ":0", ":65535", ":65536", ":0080",
  ":000000000000000000443", ":8a", ":-1", ": 80", ":1:2", ":99999999999"];
const paths = ["", "/", "/a/b", "/a/../b", "/./a", "/a/%2e%2E/b", "\\a\\b", "/ü", "/a b",
  "/\"<>`{}|^", "?q", "#f", "/a?b#c", "/..", "/a/.", "/%2e/", "/.%2e", "/a/..%2e/b", "/%2E%2e",
  "/a/b/../../..", "//a", "/a//b", "/.../", "/a/./", "/A/B", "/%7e/%7E", "/\u0000x", "/a\u007f",
  "/;x", "/a?b/../c", "/~user", "/a#b?c", "/%zz", "/\ufeff", "/..\\x", "/a/.%2E/b", "/C:/x"];

const inputs = [];
const reasons = new Map();
const add = (text, reason) => {
  inputs.push(text);
  if (reason) reasons.set(text, reason);
};

for (const host of hosts) {
  add(`http://${host}/`, differs.get(host));
  add(`https://${host}:8443/p`, differs.get(host));
}
for (const scheme of schemes) {
  for (const sep of separators) add(`${scheme}${sep}Example.COM/x`);
}
for (const user of userinfos) {
  add(`http://${user}example.com/`);
  add(`https://${user}[::1]:8080/`);
}
for (const port of ports) {
  add(`http://example.com${port}/`);
  add(`https://example.com${port}`);
  add(`https://[::1]${port}/x`);
}
for (const path of paths) {
  add(`https://example.com${path}`);
  add(`http://[::1]:81${path}`);
}
for (const extra of [
  "", "http:", "https:", "http://", "https://", "http:///", "http://?x", "http://#x",
  "http://:80/", "http://@/", "http://u@/", "http://u@:80/", "http:example.com",
  "https:\\\\example.com", " http://example.com/ ", "\u0001http://example.com/\u0001",
  "http://ex\tample.com/", "http://ex\nample.com/\r", "http://example.com/a\tb",
  "http://example.com\\a", "http://example.com:80\\a", "https://example.com?a#b",
  "http://a@b@c/", "http://[::1]:80:80/", "http://example.com:80:/",
]) {
  add(extra);
}

const rows = [];
const seen = new Set();
for (const input of inputs) {
  if (seen.has(input)) continue;
  seen.add(input);
  let url;
  try {
    url = new URL(input);
  } catch {
    rows.push({ input, fails: true });
    continue;
  }
  rows.push({
    input,
    ...(reasons.has(input) ? { differs: reasons.get(input) } : {}),
    username: url.username,
    password: url.password,
    host: url.hostname,
    port: url.port,
    pathname: url.pathname,
    origin: url.origin,
  });
}
// One row a line, so that a change shows as a change of its rows.
process.stdout.write(`[\n${rows.map((row) => JSON.stringify(row)).join(",\n")}\n]\n`);
