// Shows that the bridge answers: the application's version from the shell.
const shown = document.getElementById('version');
window.orvel.invoke('shell:version').then((version) => {
  shown.textContent = 'Версия ' + version;
});
