// One member per back-end command; arguments go by name, exactly as the commands take them.
import { bridge } from "./bridge";
import type {
  Available,
  Detail,
  EventName,
  Events,
  ExportFormat,
  FileKind,
  FolderSettings,
  Found,
  Hit,
  ListItem,
  Microphones,
  ModelId,
  ModelState,
  PhraseEdit,
  SpeakerEdit,
  Theme,
} from "./types";

function call<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return bridge().invoke(cmd, args) as Promise<T>;
}

export const api = {
  list: () => call<ListItem[]>("list"),
  get: (id: number) => call<Detail | null>("get", { id }),
  search: (query: string) => call<Found[] | null>("search", { query }),
  find: (id: number, query: string) => call<Hit[]>("find", { id, query }),
  peaks: (id: number) => call<number[]>("peaks", { id }),
  pick: (model: ModelId) => call<number[]>("pick", { model }),
  add: (paths: string[], model: ModelId) => call<number[]>("add", { paths, model }),
  cancel: (id: number) => call<void>("cancel", { id }),
  retry: (id: number) => call<void>("retry", { id }),
  remove: (id: number) => call<void>("remove", { id }),
  rename: (id: number, title: string) => call<void>("rename", { id, title }),
  editPhrases: (id: number, edits: PhraseEdit[]) => call<void>("edit_phrases", { id, edits }),
  editSpeakers: (id: number, edits: SpeakerEdit[]) => call<void>("edit_speakers", { id, edits }),
  copy: (id: number) => call<void>("copy", { id }),
  export: (id: number, format: ExportFormat) => call<boolean>("export", { id, format }),
  exportAudio: (id: number) => call<boolean>("export_audio", { id }),
  folder: () => call<FolderSettings>("folder"),
  chooseFolder: () => call<boolean>("choose_folder"),
  setFolderFormat: (format: ExportFormat) => call<void>("set_folder_format", { format }),
  openFolder: () => call<void>("open_folder"),
  revealFiles: (id: number) => call<void>("reveal_files", { id }),
  openFile: (id: number, kind: FileKind) => call<void>("open_file", { id, kind }),
  microphones: () => call<Microphones>("microphones"),
  microphoneAllowed: () => call<boolean>("microphone_allowed"),
  openMicrophoneSettings: () => call<void>("open_microphone_settings"),
  checkMicrophone: (microphone: string | null) => call<number>("check_microphone", { microphone }),
  stopMicrophoneCheck: (number: number) => call<void>("stop_microphone_check", { number }),
  recording: () => call<number | null>("recording"),
  callsSupported: () => call<boolean>("calls_supported"),
  computerAllowed: () => call<boolean>("computer_allowed"),
  openComputerSettings: () => call<void>("open_computer_settings"),
  startRecording: (title: string, model: ModelId, microphone: string | null, call_: boolean) =>
    call<number>("start_recording", { title, model, microphone, call: call_ }),
  pauseRecording: (paused: boolean) => call<void>("pause_recording", { paused }),
  switchMicrophone: (microphone: string | null) => call<void>("switch_microphone", { microphone }),
  stopRecording: (id: number) => call<void>("stop_recording", { id }),
  models: () => call<ModelState[]>("models"),
  downloadModel: (model: ModelId) => call<boolean>("download_model", { model }),
  stopDownload: () => call<void>("stop_download"),
  checkUpdate: () => call<Available | null>("check_update"),
  installUpdate: () => call<boolean>("install_update"),
  audioUrl: (path: string) => bridge().assetUrl(path),
};

// Requests to the shell itself rather than to the back end.
export const shell = {
  setTheme: (theme: Theme) =>
    call<void>("shell:set_theme", { theme: theme === "system" ? null : theme }),
  version: () => call<string>("shell:version"),
};

// Resolves once the subscription stands, to the function that ends it.
export function listen<E extends EventName>(
  event: E,
  handler: (payload: Events[E]) => void,
): Promise<() => void> {
  const stop = bridge().listen(event, handler as (payload: unknown) => void);
  return Promise.resolve(stop);
}
