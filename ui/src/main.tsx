import { render } from "preact";
import { App } from "./App";
import { nativeBridge } from "./bridge";
import { createScreenStore } from "./state";
import "./styles.css";

const store = createScreenStore(nativeBridge, window.localStorage);
render(<App store={store} />, document.getElementById("root")!);
void store.loadConversations();
