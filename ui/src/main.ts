import { createApp } from "vue";
import App from "./App.vue";
import { useBridge } from "./ipc/bridge";
import { installClickSounds } from "./stores/clicks";
import { applyTheme } from "./stores/theme";
import "./styles/index.css";

// Outside the application window the page talks to the in-memory back end.
if (__FAKE__ && !window.orvel) {
  const { startFake } = await import("./fake/start");
  useBridge(startFake());
}

void applyTheme();
installClickSounds();
createApp(App).mount("#app");
