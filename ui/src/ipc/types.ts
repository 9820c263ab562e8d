// Payloads of the back end's commands and events, as the page receives them.

export type Status = "recording" | "queued" | "running" | "done" | "failed" | "canceled";
export type ModelId = "multi" | "v4";
export type ExportFormat = "txt" | "md" | "srt" | "vtt" | "json";
export type FileKind = "audio" | "text";

export interface Summary {
  id: number;
  title: string;
  source: string;
  model: ModelId;
  status: Status;
  error: string | null;
  durationMs: number;
  createdAt: number;
}

export interface ListItem extends Summary {
  progress: number;
}

export interface Phrase {
  id: number;
  start: number;
  end: number;
  speaker: number | null;
  text: string;
}

export interface Files {
  audio: string | null;
  text: string | null;
}

export interface Detail extends Summary {
  phrases: Phrase[];
  speakers: Record<string, string>;
  audio: string | null;
  files: Files;
  original: boolean;
}

export type Range = [number, number];

export interface Hit extends Phrase {
  ranges: Range[];
}

export interface Found {
  id: number;
  hits: Hit[];
  total: number;
}

export interface PhraseEdit {
  id: number;
  text: string | null;
  speaker: number | null;
}

export interface SpeakerEdit {
  id: number;
  name: string;
  into: number | null;
}

export interface FolderSettings {
  path: string;
  format: ExportFormat;
}

export interface Microphone {
  id: string;
  name: string;
}

export interface Microphones {
  default: string | null;
  items: Microphone[];
}

// "overrun": sound was dropped because the computer could not keep up with it.
export type Warning = "missing" | "silent" | "quiet" | "loud" | "overrun";

export interface Signal {
  microphone: string;
  level: number;
  warning: Warning | null;
  heard: boolean;
}

export type Live = "loading" | "ready" | "off";

export interface DraftPhrase {
  start: number;
  end: number;
  speaker: number | null;
  text: string;
}

export interface RecordingState extends Signal {
  id: number;
  elapsedMs: number;
  paused: boolean;
  live: Live;
  computer: Signal | null;
}

export type RecorderUpdate =
  | ({ type: "state" } & RecordingState)
  | { type: "switched"; microphone: string }
  | { type: "text"; id: number; phrases: Phrase[]; draft: DraftPhrase[] }
  | { type: "stopped"; id: number; error: string | null };

export type QueueUpdate =
  | { type: "changed"; id: number }
  | { type: "progress"; id: number; value: number }
  | { type: "notSaved"; error: string };

export interface ModelState {
  id: ModelId;
  missing: number;
}

export interface Available {
  version: string;
  notes: string | null;
}

export type Theme = "system" | "light" | "dark";

// What the shell tells the page about files dragged over the window.
export type DragEvent =
  | { type: "enter"; paths: string[] }
  | { type: "over" }
  | { type: "drop"; paths: string[] }
  | { type: "leave" };

export interface Events {
  queue: QueueUpdate;
  recording: RecorderUpdate;
  microphone: Signal;
  download: number;
  update: number;
  "shell:drag": DragEvent;
}

export type EventName = keyof Events;
