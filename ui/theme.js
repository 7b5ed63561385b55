// Runs in the head, before the first paint: a stored choice wins, else the system's preference.
(function () {
  try {
    var stored = localStorage.getItem('velm-theme');
    var dark = stored !== null ? stored === 'dark' : matchMedia('(prefers-color-scheme: dark)').matches;
    if (dark) document.documentElement.setAttribute('data-theme', 'dark');
  } catch (e) {
    // No storage: the page stays light.
  }
})();
