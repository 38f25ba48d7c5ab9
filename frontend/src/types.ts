// The records exchanged with the native side. The page trusts the native
// encoding and validates nothing here.

export type ConnectionState =
  | 'Disconnected' | 'Preparing' | 'Connecting' | 'Connected' | 'Disconnecting' | 'RecoveryRequired';

export interface Preferences {
  mode: 'rule' | 'global';
  nodeId: string | null;
  autoConnect: boolean;
  launchAtLogin: boolean;
  closeBehavior: 'tray' | 'ask';
  theme: 'light' | 'dark' | 'system';
}

export interface AccountView {
  email: string;
  planName: string;
  expiryKind: 'finite' | 'unlimited' | 'unknown';
  expiresAt: string | null;
  quotaKind: 'finite' | 'unlimited' | 'unknown';
  usedBytes: string | null;
  quotaBytes: string | null;
  observedAt: string;
  status: string;
}

export interface NodeView {
  id: string;
  name: string;
  group: string;
  region: string | null;
  protocol: string;
  compatible: boolean;
  reason: string | null;
  latency: number | null;
  probe: 'untested' | 'testing' | 'healthy' | 'timeout';
}

export interface DownloadView {
  status: 'idle' | 'available' | 'downloading' | 'paused' | 'verifying' | 'ready' | 'failed';
  version: string | null;
  received: number;
  total: number;
  error: string | null;
}

export interface AppView {
  brand: string;
  version: string;
  environment: string;
  demo: boolean;
  loggedIn: boolean;
  account: AccountView | null;
  connection: ConnectionState;
  selectedNode: string | null;
  actualNode: string | null;
  sync: string;
  lastSync: number | null;
  usableUntil: number | null;
  error: string | null;
  nodes: NodeView[];
  preferences: Preferences;
  storage: string;
  helperReady: boolean;
  policy: string;
  announcement: string | null;
  update: string;
  manualUpdate: boolean;
  pendingRenewal: boolean;
  download: DownloadView;
  rules: string;
  showTrafficSummary: boolean;
  links: { website: boolean; renew: boolean; help: boolean };
  report: { status: 'idle' | 'sending' | 'sent' | 'failed'; code: string | null };
  reportAvailable: boolean;
  now: number;
}

export type LinkName = 'website' | 'renew' | 'help';

export type Command =
  | { type: 'state' | 'sync' | 'logout' | 'repair' | 'connect' | 'disconnect' | 'diagnostics'
      | 'check-update' | 'pause-update' | 'cancel-update' | 'install-update' | 'renewal-return'
      | 'download-update' }
  | { type: 'login'; email: string; password: string }
  | { type: 'report'; note: string }
  | { type: 'open-link'; link: LinkName }
  | { type: 'preferences'; preferences: Preferences }
  | { type: 'probe-nodes'; nodeIds: string[] };

export type CommandType = Command['type'];

export interface CommandResult {
  ok: boolean;
  state: AppView;
  error?: string;
}

export interface UiBackend {
  command(cmd: Command): Promise<CommandResult>;
  subscribe(listener: (view: AppView) => void): () => void;
}

export type Run = (cmd: Command) => Promise<boolean>;
export type Overlay = 'nodes' | 'settings';

