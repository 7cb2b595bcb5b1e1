import { render } from "preact";
import { App } from "./App";
import { listenToExportEvents, nativeBridge } from "./bridge";
import { createScreenStore } from "./state";
import "./styles.css";

const store = createScreenStore(nativeBridge, window.localStorage);
listenToExportEvents(window, {
  progress: (progress) => store.showExportProgress(progress),
  missing: (count) => store.showMissingAttachments(count),
  unreadable: (count) => store.showUnreadableAttachments(count),
  batchItem: (item) => store.showBatchItem(item),
});
render(<App store={store} />, document.getElementById("root")!);
void store.loadConversations();
void store.loadSources();
void store.loadContactsAccess();
