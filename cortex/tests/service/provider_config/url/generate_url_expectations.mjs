// Writes url_expectations.json: how a WHATWG-conformant parser (Node's URL) reads each input,
// for the absolute-URL parser's test. Run once with `node generate_url_expectations.mjs`; the
// output is kept beside this script so the test needs no Node.
import { writeFileSync } from 'node:fs';

const inputs = [
  // Profile base addresses and the loopback forms.
  'https://api.example.com/v1', 'https://API.Example.COM:443/v1/', 'http://127.0.0.1:15721',
  'http://127.0.0.1:15721/v1', 'http://localhost:8080/x', 'http://LOCALHOST/', 'http://localhost./',
  'http://[::1]:9000/api', 'http://[0:0:0:0:0:0:0:1]/', 'http://192.168.1.5/v1', 'http://127.1/',
  'http://0x7f.1/', 'http://2130706433/', 'http://0177.0.0.1/', 'http://127.0.0.1.:80/',
  'ftp://files.example.com/', 'https://user@example.com/', 'https://user:pass@example.com/',
  'https://:pass@example.com/', 'https://@example.com/', 'https://example.com/?', 'https://example.com/#',
  'https://example.com/a?b=c#d', 'api.example.com/v1', '/v1/messages', '', '   ', 'https://', 'https:///x',
  'https://:443/', 'https://example.com:99999/', 'https://example.com:12ab/', 'https://example.com:/x',
  'https://example.com:0080/', 'http://example.com:80/', 'https://example.com:65535/',
  'https://example.com:65536/',
  // White space, controls and backslashes.
  '  https://example.com/a  ', 'ht\ttps://exa\nmple.com/p\rath', 'https:\\\\example.com\\a\\b',
  'https:example.com/x', 'https:/example.com/x', 'https:////example.com///x', '\u0000https://x.com\u001f',
  // Paths and dot segments.
  'https://example.com/a/./b/../c', 'https://example.com/a/%2e/b/%2E%2e/c', 'https://example.com/..',
  'https://example.com/a/..', 'https://example.com/a/.', 'https://example.com/a b/<c>/"d"/{e}/`f`/^g/|h',
  'https://example.com/ä/€', 'https://example.com/%zz/%41',
  // Queries and fragments.
  "https://example.com/?a b'c\"d<e>", "foo://example.com/?a b'c", 'https://example.com/#a b<c>`d',
  'https://example.com/?q#f#g',
  // Hosts: international, percent-encoded, forbidden characters.
  'https://bücher.example/', 'https://xn--bcher-kva.example/', 'https://EXAMPLE.com./', 'https://ex%41mple.com/',
  'https://exa mple.com/', 'https://exa<mple.com/', 'https://exa%25mple.com/', 'https://exa|mple.com/',
  'https://a..b/', 'https://-a-.com/', 'https://ab--cd.com/', 'https://xn--a.com/', 'https://xn--/',
  'https://faß.de/', 'https://\u200d.com/', 'https://a\u00adb.com/', 'https://％４１.com/', 'https://ex_ample.com/',
  'https://%00.com/', 'https://a%2Fb.com/',
  // IPv4 forms.
  'http://1.2.3.4/', 'http://1.2.3.4./', 'http://1.2.3.4../', 'http://1.2.3/', 'http://1.2/', 'http://1/',
  'http://0x/', 'http://0x.0x.0/', 'http://0xffffffff/', 'http://0x100000000/', 'http://4294967296/',
  'http://256.0.0.1/', 'http://1.256.0.0/', 'http://1.2.3.256/', 'http://1.2.3.4.5/', 'http://09.1.1.1/',
  'http://1.2.3.09/', 'http://a.1/', 'http://1.a/', 'http://foo.0x/', 'http://foo.09/', 'http://0..0x300/',
  'http://0x7F000001/', 'http://017700000001/',
  // IPv6 forms.
  'http://[::]/', 'http://[1:2:3:4:5:6:7:8]/', 'http://[1:0:0:2:0:0:0:3]/', 'http://[1:0:0:0:2:0:0:3]/',
  'http://[0:0:1:0:0:0:0:0]/', 'http://[::ffff:127.0.0.1]/', 'http://[::127.0.0.1]/', 'http://[1::2::3]/',
  'http://[1:2:3:4:5:6:7:8:9]/', 'http://[:1]/', 'http://[1:]/', 'http://[::1.2.3]/', 'http://[::1.2.3.4.5]/',
  'http://[::01.2.3.4]/', 'http://[::256.2.3.4]/', 'http://[1:2:3:4:5:6:7::]/', 'http://[ABCD::EF]/',
  'http://[::1/', 'http://[::1]x/', 'http://[12345::]/', 'http://[::1]:8080', 'http://[1:2:3:4:5:6:1.2.3.4]/',
  'http://[1:2:3:4:5:6:7:1.2.3.4]/',
  // Userinfo encodings.
  'https://us er:pa ss@example.com/', 'https://a@b@example.com/', 'https://a:b:c@example.com/',
  'https://%40:%3A@example.com/', 'https://user:@example.com/',
  // Other schemes.
  'mailto:someone@example.com', 'data:text/plain,hi there', 'foo://host:99/p?q#f', 'foo:/p/../q',
  'foo://', 'foo:///x', 'foo://ex[ample/', 'foo://Ex%41MPLE/', 'foo://a b/', 'javascript:alert(1)',
  'wss://example.com:443/', 'ws://example.com:80/', 'HTTPS://example.com/', 'h+t-t.p://x/', '1http://x/',
  'file:///etc/hosts', 'file://localhost/etc', 'file://host/share', 'file:C:/x', 'file:///C|/x/../..',
  'file://C:/x', 'file:/x', 'file:..', 'file://[::1]/',
];

const cases = inputs.map((input) => {
  try {
    const u = new URL(input);
    return {
      input, valid: true, href: u.href, protocol: u.protocol, username: u.username, password: u.password,
      hostname: u.hostname, port: u.port, pathname: u.pathname, search: u.search, hash: u.hash,
    };
  } catch {
    return { input, valid: false };
  }
});
writeFileSync(new URL('./url_expectations.json', import.meta.url), JSON.stringify(
  { generator: `node ${process.version}`, cases }, null, 1) + '\n');
