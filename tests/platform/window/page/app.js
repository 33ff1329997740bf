// Drives the shell from the page side and tells the test what it saw through api.Report.
const report = (what, value) => window.api.Report(what, value === undefined ? null : value);

window.tovlen.on('ping', (arg) => {
  report('ping', {arg, href: window.location.href});
});
const off = window.tovlen.on('ping', () => report('unsubscribed-called', null));
off();

(async () => {
  report('language', navigator.language);
  report('echo', await window.api.Echo('a<b', {n: 1}));
  report('nothing', await window.api.Nothing());
  try {
    await window.api.Fail();
    report('fail', 'resolved');
  } catch (err) {
    report('fail', err.message);
  }
  const css = await fetch('style.css');
  report('css-type', css.headers.get('content-type'));
  const js = await fetch('app.js');
  report('js-type', js.headers.get('content-type'));
  report('open', window.open('https://127.0.0.1:8443/popup') === null);
  // A link across the top of the page, for the test to click: it goes to the browser.
  const link = document.createElement('a');
  link.href = 'https://127.0.0.1:8443/clicked';
  link.textContent = 'link';
  link.style.cssText = 'display:block;position:fixed;top:0;left:0;width:100%;height:300px';
  document.body.appendChild(link);
  // Leaving the pages is refused: the page stays and keeps talking.
  window.location.href = 'https://127.0.0.1:8443/elsewhere';
  setTimeout(() => report('ready', window.location.href), 0);
})();
