// An in-memory back end with the commands, replies, events and error texts of the real
// one, for unit tests, browser flows and working on the page without the application.
// Jobs, recordings and downloads move only when a test says so, so flows are repeatable.
import type { Bridge } from "../ipc/bridge";
import commandTable from "../ipc/commands.json";
import type {
  Available,
  Detail,
  DraftPhrase,
  ExportFormat,
  Found,
  Hit,
  ListItem,
  Microphones,
  ModelId,
  Phrase,
  PhraseEdit,
  Range,
  RecordingState,
  SpeakerEdit,
  Status,
  Summary,
} from "../ipc/types";

export const modelSizes: Record<ModelId | "diariser", number> = {
  multi: 827_548_800,
  v4: 255_076_352,
  diariser: 108_664_384,
};

interface Row extends Summary {
  phrases: Phrase[];
  speakers: Record<string, string>;
  files: { audio: string | null; text: string | null };
  /** The extension of the stored compressed audio, or null when there is none. */
  stored: "m4a" | "mp3" | null;
  peaks: number[] | null;
}

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

export type SeedItem = Partial<Row> & { id: number; title: string };

// One argument as the command table describes it (ui/src/ipc/commands.json).
interface Argument {
  key: string;
  type: string;
  expected: string;
  names: string[];
  item: string;
  optional: boolean;
}

const table = new Map((commandTable as { name: string; arguments: Argument[] }[]).map((c) => [c.name, c.arguments]));

// The shell's own requests, which are no commands of the table.
const shellRequests: Record<string, Argument[]> = {
  "shell:set_theme": [
    { key: "theme", type: "", expected: "light or dark", names: ["light", "dark"], item: "", optional: true },
  ],
  "shell:version": [],
};

// A value as the shell's JSON reader names it in its errors.
function described(value: unknown): string {
  if (value === null) return "null";
  if (typeof value === "boolean") return `boolean \`${value}\``;
  if (typeof value === "number") {
    const text = JSON.stringify(value);
    return /[.eE]/.test(text) ? `floating point \`${text}\`` : `integer \`${text}\``;
  }
  if (typeof value === "string") return `string ${JSON.stringify(value)}`;
  return Array.isArray(value) ? "sequence" : "map";
}

// What a reader expecting `expected` says of `value`, or null when it takes it. `through` is
// the request's text up to and including the value: the reader's position is its last byte.
function refusal(expected: string, names: string[], item: string, value: unknown, through: string): string | null {
  const at = ` at line 1 column ${new TextEncoder().encode(through).length}`;
  const invalid = () => `invalid type: ${described(value)}, expected ${expected}${at}`;
  switch (expected) {
    case "i64":
    case "u64":
      if (typeof value !== "number" || !/^-?\d+$/.test(JSON.stringify(value))) return invalid();
      return expected === "u64" && value < 0 ? `invalid value: integer \`${value}\`, expected u64${at}` : null;
    case "a string":
      return typeof value === "string" ? null : invalid();
    case "a boolean":
      return typeof value === "boolean" ? null : invalid();
    case "a sequence": {
      if (!Array.isArray(value)) return invalid();
      let before = through.slice(0, through.length - JSON.stringify(value).length) + "[";
      for (const each of value) {
        const refused = refusal(item, [], "", each, before + JSON.stringify(each));
        if (refused !== null) return refused;
        before += JSON.stringify(each) + ",";
      }
      return null;
    }
  }
  // A record (read from an object or an array of its fields), or an enumerated value.
  if (expected.startsWith("struct ")) return typeof value === "object" && value !== null ? null : invalid();
  if (typeof value !== "string") return invalid();
  if (names.includes(value)) return null;
  return `unknown variant \`${value}\`, expected one of ${names.map((n) => `\`${n}\``).join(", ")}${at}`;
}

// The shell's answer to arguments its command cannot take, as the page posts them: missing
// keys first, then each value in the command's order; null when they all pass.
function argumentError(cmd: string, keys: Argument[], args: Record<string, unknown>): string | null {
  for (const argument of keys) {
    if (!argument.optional && args[argument.key] === undefined) {
      return `command ${cmd} missing required key ${argument.key}`;
    }
  }
  for (const argument of keys) {
    const value = args[argument.key];
    if (value === undefined || (argument.optional && value === null)) continue;
    // The request's text up to this value, as JSON.stringify lays the arguments out.
    const shown = Object.fromEntries(Object.entries(args).filter(([, v]) => v !== undefined));
    const entries = Object.keys(shown);
    const upTo = entries.slice(0, entries.indexOf(argument.key) + 1).map((k) => [k, shown[k]]);
    const through = JSON.stringify({ cmd, args: Object.fromEntries(upTo) }).slice(0, -2);
    const refused = refusal(argument.expected, argument.names, argument.item, value, through);
    if (refused !== null) return `invalid args \`${argument.key}\` for command \`${cmd}\`: ${refused}`;
  }
  return null;
}

function fold(word: string): string {
  return word.toLowerCase().replaceAll("ё", "е");
}

// Words with their UTF-16 offsets: runs of letters and digits.
function words(text: string): { word: string; from: number; to: number }[] {
  const out = [];
  for (const m of text.matchAll(/[\p{L}\p{N}]+/gu)) {
    out.push({ word: fold(m[0]), from: m.index, to: m.index + m[0].length });
  }
  return out;
}

// Prefix matching stands in for the back end's stemmed search.
function match(text: string, query: string[]): Range[] | null {
  const found = words(text);
  const ranges: Range[] = [];
  for (const q of query) {
    const hits = found.filter((w) => w.word.startsWith(q));
    if (hits.length === 0) return null;
    for (const h of hits) ranges.push([h.from, h.to]);
  }
  const unique = [...new Map(ranges.map((r) => [r[0], r])).values()];
  return unique.sort((a, b) => a[0] - b[0]);
}

function clone<T>(value: T): T {
  return value === undefined ? value : (JSON.parse(JSON.stringify(value)) as T);
}

export class FakeBackend implements Bridge {
  rows = new Map<number, Row>();
  nextId = 1;
  calls: Call[] = [];
  /** Paths that exist as regular files. */
  disk = new Set<string>();
  /** What the open-file dialog answers; empty is a cancelled dialog. */
  picked: string[] = [];
  /** What the save dialogs answer. */
  saveAnswer = true;
  chosenFolder: string | null = null;
  folderPath = "/home/user/Музыка/Orvel";
  folderFormat: ExportFormat = "txt";
  clipboard = "";
  /** Where the audio files are served; a browser flow points it at its own server. */
  assetOrigin = "asset://localhost/";
  /** When set, rewriting an item's copy in the records folder fails with this cause. */
  folderError: string | null = null;
  installed = new Set<ModelId | "diariser">(["multi", "v4", "diariser"]);
  mics: Microphones = { default: "Встроенный микрофон", items: [{ id: "builtin", name: "Встроенный микрофон" }] };
  microphoneAllowed = true;
  computerAllowed = true;
  callsSupported = true;
  session: { id: number; microphone: string | null; state: RecordingState } | null = null;
  check = 0;
  current: { id: number; progress: number } | null = null;
  downloading = false;
  stopFlag = false;
  /** Fractions a download reports before it completes. */
  downloadSteps = [0.25, 0.5, 0.75];
  /** Share of a stopped download already on disk, by model; the next one goes on from there. */
  partial = new Map<ModelId, number>();
  /** When set, a download waits for this before each step, so a test can hold it. */
  gate: (() => Promise<void>) | null = null;
  release: Available | null = null;
  kept: Available | null = null;
  /** Fractions the update's download reports; none when the server gives no size. */
  updateSteps = [0.5, 1];
  updating = false;
  /** The version of a downloaded update held until the application is idle. */
  held: string | null = null;
  /** The version the last installation put in place. */
  installedVersion: string | null = null;
  theme: string | null = null;
  clock = () => Date.now();
  /** Commands that fail with this text instead of running, for error paths. */
  failing = new Map<string, string>();
  /** Milliseconds a call takes to answer, so that tests can make replies cross. */
  latency: (call: Call) => number = () => 0;
  private searches = 0;
  private handlers = new Map<string, Set<(payload: unknown) => void>>();

  seed(items: SeedItem[]): void {
    for (const item of items) {
      const row: Row = {
        source: "",
        model: "multi",
        status: "done",
        error: null,
        durationMs: 0,
        createdAt: this.clock(),
        phrases: [],
        speakers: {},
        files: { audio: null, text: null },
        stored: "m4a",
        peaks: null,
        ...item,
      };
      this.rows.set(row.id, row);
      this.nextId = Math.max(this.nextId, row.id + 1);
    }
  }

  listen(event: string, handler: (payload: unknown) => void): () => void {
    let set = this.handlers.get(event);
    if (!set) this.handlers.set(event, (set = new Set()));
    set.add(handler);
    return () => set.delete(handler);
  }

  emit(event: string, payload: unknown): void {
    for (const handler of [...(this.handlers.get(event) ?? [])]) handler(clone(payload));
  }

  listeners(event: string): number {
    return this.handlers.get(event)?.size ?? 0;
  }

  assetUrl(path: string): string {
    return this.assetOrigin + encodeURIComponent(path);
  }

  async invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    const given = clone(args);
    const call = { cmd, args: given };
    this.calls.push(call);
    const search = cmd === "search" ? ++this.searches : this.searches;
    await Promise.resolve();
    const wait = this.latency(call);
    if (wait > 0) await new Promise((r) => setTimeout(r, wait));
    const keys = table.get(cmd) ?? shellRequests[cmd];
    if (!keys) throw `Command ${cmd} not found`;
    const refused = argumentError(cmd, keys, given);
    if (refused !== null) throw refused;
    const failure = this.failing.get(cmd);
    if (failure !== undefined) throw failure;
    // A search gives up once a newer one has started.
    if (search !== this.searches) return null;
    return clone(await this.run(cmd, given));
  }

  /** Commands called so far, by name. */
  called(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  // Job life, driven by tests.
  claim(id: number): void {
    this.setStatus(id, "running");
    this.current = { id, progress: 0 };
    this.changed(id);
  }

  progress(id: number, value: number): void {
    if (this.current?.id === id) this.current.progress = value;
    this.emit("queue", { type: "progress", id, value });
  }

  finish(id: number, phrases: Phrase[] = [], durationMs = 0): void {
    const row = this.row(id);
    Object.assign(row, { status: "done", phrases, durationMs, stored: "m4a" });
    if (this.current?.id === id) this.current = null;
    this.changed(id);
  }

  fail(id: number, error: string): void {
    Object.assign(this.row(id), { status: "failed", error });
    if (this.current?.id === id) this.current = null;
    this.changed(id);
  }

  // Recording life, driven by tests: the state the recorder reports every 100 ms, text
  // recognised live, and a microphone lost mid-recording.
  tick(patch: Partial<RecordingState> = {}): void {
    const session = this.live();
    Object.assign(session.state, patch);
    this.emit("recording", { type: "state", ...session.state });
  }

  hear(phrases: Phrase[], draft: DraftPhrase[] = []): void {
    const session = this.live();
    this.row(session.id).phrases.push(...phrases);
    this.emit("recording", { type: "text", id: session.id, phrases, draft });
  }

  lose(microphone: string | null): void {
    const session = this.live();
    session.microphone = microphone;
    session.state.microphone = this.micName(microphone);
    this.emit("recording", { type: "switched", microphone: session.state.microphone });
  }

  private live(): NonNullable<FakeBackend["session"]> {
    if (!this.session) throw "запись уже закончена";
    return this.session;
  }

  private changed(id: number): void {
    this.emit("queue", { type: "changed", id });
  }

  private row(id: number): Row {
    const row = this.rows.get(id);
    if (!row) throw "запись удалена";
    return row;
  }

  private setStatus(id: number, status: Status): void {
    this.row(id).status = status;
  }

  private item(row: Row): ListItem {
    const { phrases: _p, speakers: _s, files: _f, stored: _a, peaks: _k, ...summary } = row;
    const progress = this.current?.id === row.id ? this.current.progress : 0;
    return { ...summary, progress };
  }

  private detail(row: Row): Detail {
    const { progress: _, ...summary } = this.item(row);
    const phrases = [...row.phrases].sort((a, b) => a.start - b.start || a.id - b.id);
    return {
      ...summary,
      phrases,
      speakers: row.speakers,
      audio: row.status === "done" && row.stored ? `/data/audio/${row.id}.${row.stored}` : null,
      files: row.files,
      original: row.source !== "" && this.disk.has(row.source),
    };
  }

  private hits(row: Row, query: string[]): Hit[] {
    const phrases = [...row.phrases].sort((a, b) => a.start - b.start || a.id - b.id);
    const out: Hit[] = [];
    for (const p of phrases) {
      const ranges = match(p.text, query);
      if (ranges) out.push({ ...p, ranges });
    }
    return out;
  }

  private queryWords(query: string): string[] {
    return words(query).map((w) => w.word);
  }

  private micName(id: string | null): string {
    if (id === null) {
      if (this.mics.default === null) throw "микрофон не найден: подключите его или выберите в настройках системы";
      return this.mics.default;
    }
    const mic = this.mics.items.find((m) => m.id === id);
    if (!mic) throw "выбранный микрофон не подключён";
    return mic.name;
  }

  private missing(id: ModelId): number {
    return (
      (this.installed.has(id) ? 0 : modelSizes[id]) +
      (this.installed.has("diariser") ? 0 : modelSizes.diariser)
    );
  }

  private async download(id: ModelId): Promise<boolean> {
    if (this.downloading) throw "модель уже скачивается";
    this.stopFlag = false;
    this.downloading = true;
    try {
      const from = this.partial.get(id) ?? 0;
      if (from > 0) this.emit("download", from);
      for (const step of this.downloadSteps.filter((s) => s > from)) {
        await (this.gate?.() ?? new Promise((r) => setTimeout(r, 0)));
        if (this.stopFlag) return false;
        this.partial.set(id, step);
        this.emit("download", step);
      }
      this.partial.delete(id);
      this.installed.add("diariser");
      this.installed.add(id);
      this.emit("download", 1);
      return true;
    } finally {
      this.downloading = false;
    }
  }

  private async installUpdate(): Promise<boolean> {
    if (!this.kept) throw "сначала проверьте обновления";
    if (this.updating) throw "обновление уже идёт";
    this.updating = true;
    try {
      if (this.held !== this.kept.version) {
        for (const step of this.updateSteps) {
          await (this.gate?.() ?? new Promise((r) => setTimeout(r, 0)));
          this.emit("update", step);
        }
        this.held = this.kept.version;
      }
      const busy = this.session !== null || [...this.rows.values()].some((r) => r.status === "running");
      if (busy) return false;
      this.installedVersion = this.held;
      return true;
    } finally {
      this.updating = false;
    }
  }

  private editPhrases(row: Row, edits: PhraseEdit[]): void {
    const next = row.phrases.map((p) => ({ ...p }));
    for (const edit of edits) {
      const i = next.findIndex((p) => p.id === edit.id);
      if (i < 0) continue;
      if (edit.text !== null) {
        const text = edit.text.split(/\s+/).filter(Boolean).join(" ");
        if (text === "") {
          next.splice(i, 1);
          continue;
        }
        next[i].text = text;
      }
      if (edit.speaker !== null) next[i].speaker = edit.speaker;
    }
    row.phrases = next;
  }

  private editSpeakers(row: Row, edits: SpeakerEdit[]): void {
    const into = new Map<number, number>();
    for (const e of edits) if (e.into !== null) into.set(e.id, e.into);
    const phrases = row.phrases.map((p) => ({ ...p }));
    const speakers = { ...row.speakers };
    for (const edit of edits) {
      let target = edit.id;
      let steps = 0;
      while (into.has(target)) {
        target = into.get(target)!;
        if (++steps > into.size) throw "дикторы объединены по кругу";
      }
      delete speakers[String(edit.id)];
      if (target !== edit.id) {
        for (const p of phrases) if (p.speaker === edit.id) p.speaker = target;
      } else if (edit.name.trim() !== "") {
        speakers[String(edit.id)] = edit.name.trim();
      }
    }
    row.phrases = phrases;
    row.speakers = speakers;
  }

  // An edit is stored first; rewriting the records-folder copy may fail after that.
  private updateFolder(row: Row): void {
    const copied = row.files.audio !== null || row.files.text !== null;
    if (copied && this.folderError !== null) throw `правка сохранена в программе, но не в файле: ${this.folderError}`;
  }

  private add(list: string[], model: ModelId): number[] {
    for (const path of list) if (!this.disk.has(path)) throw `${path} — не файл`;
    return list.map((path) => {
      const id = this.nextId++;
      const name = path.split(/[\\/]/).pop() ?? path;
      const dot = name.lastIndexOf(".");
      const title = dot > 0 ? name.slice(0, dot) : name;
      this.seed([{ id, title, source: path, model, status: "queued", stored: null }]);
      return id;
    });
  }

  private stopSession(id: number): void {
    if (this.session?.id === id) {
      this.session = null;
      Object.assign(this.row(id), { status: "queued", durationMs: 5000 });
      this.changed(id);
      this.emit("recording", { type: "stopped", id, error: null });
      return;
    }
    const row = this.rows.get(id);
    if (row?.status === "recording") {
      row.status = "queued";
      this.changed(id);
    }
  }

  private async run(cmd: string, a: Record<string, unknown>): Promise<unknown> {
    const id = a.id as number;
    switch (cmd) {
      case "list":
        return [...this.rows.values()].sort((x, y) => y.id - x.id).map((r) => this.item(r));
      case "get": {
        const row = this.rows.get(id);
        return row ? this.detail(row) : null;
      }
      case "search": {
        const query = this.queryWords(a.query as string);
        if (query.length === 0) return [];
        const phrases = query.some((q) => q.length >= 2);
        const found: Found[] = [];
        for (const row of [...this.rows.values()].sort((x, y) => x.id - y.id)) {
          const hits = phrases ? this.hits(row, query) : [];
          if (hits.length > 0 || match(row.title, query)) {
            found.push({ id: row.id, hits: hits.slice(0, 3), total: hits.length });
          }
        }
        return found;
      }
      case "find": {
        const query = this.queryWords(a.query as string);
        if (!query.some((q) => q.length >= 2)) return [];
        return this.hits(this.row(id), query);
      }
      case "peaks": {
        const row = this.row(id);
        // Swells and pauses that show at any length of recording.
        const count = Math.ceil(row.durationMs / 20);
        row.peaks ??= Array.from({ length: count }, (_, i) =>
          Math.round(255 * (0.2 + 0.75 * Math.abs(Math.sin((i / count) * 37) * Math.sin((i / count) * 11 + 1)))),
        );
        return row.peaks;
      }
      case "pick":
        return this.add(this.picked, a.model as ModelId);
      case "add":
        return this.add(a.paths as string[], a.model as ModelId);
      case "cancel": {
        const row = this.rows.get(id);
        if (row && (row.status === "queued" || row.status === "running")) {
          row.status = "canceled";
          if (this.current?.id === id) this.current = null;
          this.changed(id);
        }
        return null;
      }
      case "retry": {
        const row = this.rows.get(id);
        if (row && (row.status === "failed" || row.status === "canceled")) {
          Object.assign(row, { status: "queued", error: null });
        }
        return null;
      }
      case "remove":
        if (this.session?.id === id) this.stopSession(id);
        this.rows.delete(id);
        if (this.current?.id === id) this.current = null;
        this.changed(id);
        return null;
      case "rename": {
        const title = (a.title as string).trim();
        if (title === "") throw "название не может быть пустым";
        this.row(id).title = title;
        this.updateFolder(this.row(id));
        return null;
      }
      case "edit_phrases":
        this.editPhrases(this.row(id), a.edits as PhraseEdit[]);
        this.updateFolder(this.row(id));
        return null;
      case "edit_speakers":
        this.editSpeakers(this.row(id), a.edits as SpeakerEdit[]);
        this.updateFolder(this.row(id));
        return null;
      case "copy": {
        const row = this.row(id);
        this.clipboard = row.phrases.map((p) => p.text).join("\n");
        return null;
      }
      case "export":
        this.row(id);
        return this.saveAnswer;
      case "export_audio":
        this.row(id);
        return this.saveAnswer;
      case "folder":
        return { path: this.folderPath, format: this.folderFormat };
      case "choose_folder":
        if (this.chosenFolder === null) return false;
        this.folderPath = this.chosenFolder;
        return true;
      case "set_folder_format":
        this.folderFormat = a.format as ExportFormat;
        return null;
      case "open_folder":
      case "open_microphone_settings":
      case "open_computer_settings":
        return null;
      case "reveal_files": {
        // An item without a copy in the records folder gets one first.
        const row = this.row(id);
        if (row.files.audio === null && row.files.text === null) {
          const base = `${this.folderPath}/${row.title}`;
          row.files = { audio: row.stored ? `${base}.${row.stored}` : null, text: `${base}.${this.folderFormat}` };
        }
        return null;
      }
      case "open_file": {
        const path = this.row(id).files[a.kind as "audio" | "text"];
        if (path === null) throw "файла уже нет в папке";
        return null;
      }
      case "microphones":
        return this.mics;
      case "microphone_allowed":
        return this.microphoneAllowed;
      case "computer_allowed":
        return this.computerAllowed;
      case "check_microphone":
        this.micName(a.microphone as string | null);
        return ++this.check;
      case "stop_microphone_check":
        return null;
      case "recording":
        return this.session?.id ?? null;
      case "calls_supported":
        return this.callsSupported;
      case "start_recording": {
        if (this.session) throw "запись уже идёт";
        const microphone = a.microphone as string | null;
        const name = this.micName(microphone);
        const newId = this.nextId++;
        this.seed([{ id: newId, title: a.title as string, model: a.model as ModelId, status: "recording", stored: null }]);
        const quiet = { level: 0, warning: null, heard: false };
        const computer = a.call ? { microphone: "Звук компьютера", ...quiet } : null;
        const state: RecordingState = { id: newId, elapsedMs: 0, paused: false, live: "loading", microphone: name, ...quiet, computer };
        this.session = { id: newId, microphone, state };
        this.changed(newId);
        return newId;
      }
      case "stop_recording":
        this.stopSession(id);
        return null;
      case "pause_recording": {
        if (!this.session) return null;
        // No warnings while paused, as the recorder sends none.
        const computer = this.session.state.computer && { ...this.session.state.computer, warning: null };
        this.tick({ paused: a.paused as boolean, warning: null, computer });
        return null;
      }
      case "switch_microphone": {
        if (!this.session) throw "запись уже закончена";
        const microphone = a.microphone as string | null;
        this.micName(microphone);
        this.session.microphone = microphone;
        this.session.state.microphone = this.micName(microphone);
        return null;
      }
      case "models":
        return (["multi", "v4"] as ModelId[]).map((m) => ({ id: m, missing: this.missing(m) }));
      case "download_model":
        return this.download(a.model as ModelId);
      case "stop_download":
        this.stopFlag = true;
        return null;
      case "check_update":
        this.kept = this.release;
        return this.release;
      case "install_update":
        return this.installUpdate();
      case "shell:set_theme":
        this.theme = a.theme as string | null;
        return null;
      case "shell:version":
        return "0.2.0";
    }
    throw `Command ${cmd} not found`;
  }
}
