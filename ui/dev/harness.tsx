// Shows the screen in one state over a fake native side, to look at it in a browser:
// `npx vite --config dev/vite.config.ts`, then open /?state=NAME (see `scenarios`).
import { render } from "preact";
import { App } from "../src/App";
import type { ConversationSummary } from "../src/bridge";
import { createScreenStore, type ScreenStore } from "../src/state";
import { createFakeBridge, createMemoryStorage, type FakeResponders } from "../src/testing/fakes";
import "../src/styles.css";

const longTitle =
  "Camille Dupont-Laurent, Maximilien de La Rochefoucauld, Anne-Sophie Vandenberghe et 7 autres personnes";
const longPath =
  "/Users/camille/Documents/Archives personnelles/Exports Messages/2026/Conversations importantes à garder";

const few: ConversationSummary[] = [
  { id: "1", title: "Ana Lopes", is_group: false },
  { id: "2", title: "famille Martin", is_group: true },
  { id: "3", title: "+33 6 12 34 56 78", is_group: false },
  { id: "4", title: longTitle, is_group: true },
  { id: "5", title: "éric@exemple.fr", is_group: false },
];

const many: ConversationSummary[] = Array.from({ length: 40 }, (_, index) => ({
  id: String(index + 1),
  title: index === 2 ? longTitle : `Contact numéro ${index + 1}`,
  is_group: index % 3 === 0,
}));

interface Scenario {
  responders: FakeResponders;
  stored?: string;
  prepare?: (store: ScreenStore) => Promise<void> | void;
}

const scenarios: Record<string, Scenario> = {
  loading: { responders: { list_conversations: () => new Promise(() => {}) } },
  welcome: { responders: { list_conversations: () => few } },
  empty: { responders: { list_conversations: () => [] } },
  access: {
    responders: {
      list_conversations: () => {
        throw "Impossible d’ouvrir la base Messages.";
      },
    },
  },
  selected: {
    responders: {
      list_conversations: () => few,
      export_conversation: () => `${longPath}/archive.zip`,
    },
    stored: longPath,
    prepare: async (store) => {
      store.selectConversation("4");
      await store.createArchive();
    },
  },
  unbroken: {
    responders: {
      list_conversations: () => [
        {
          id: "1",
          title: "conversation.sans.espaces.pour.voir@un-domaine-vraiment-tres-long.example.com",
          is_group: false,
        },
      ],
    },
    stored: "/Users/camille/Documents/UnDossierAuNomTrèsLongSansAucunEspacePourVoirLaCoupure",
    prepare: (store) => store.selectConversation("1"),
  },
  many: {
    responders: { list_conversations: () => many, request_contacts_access: () => null },
    prepare: async (store) => {
      store.selectConversation("3");
      await store.requestContactNames();
    },
  },
};

const name = new URLSearchParams(window.location.search).get("state") ?? "welcome";
const scenario = scenarios[name] ?? scenarios.welcome!;
const storage = createMemoryStorage(
  scenario.stored === undefined ? {} : { "marvek-export-path": scenario.stored },
);
const store = createScreenStore(createFakeBridge(scenario.responders), storage);
render(<App store={store} />, document.getElementById("root")!);
void store.loadConversations().then(() => scenario.prepare?.(store));
