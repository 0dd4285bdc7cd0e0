import { createRoot } from "react-dom/client";
import { createApi } from "./api";
import { invoke } from "./bridge";
import { backendConfig } from "./config";
import { RootView } from "./RootView";
import { KvAuthStorage } from "./session/KvAuthStorage";
import { SessionController, type AuthClient } from "./session/SessionController";
import { createAuthClient } from "./supabase";
import "./styles.css";

const auth = createAuthClient(backendConfig, new KvAuthStorage(invoke));
const api = createApi(backendConfig, auth);
const session = new SessionController(auth as unknown as AuthClient, api);

createRoot(document.getElementById("root")!).render(<RootView session={session} api={api} />);
