import { afterEach, describe, expect, it } from "vitest";
import { api } from "../src/ipc/api";
import { useBridge, type Bridge } from "../src/ipc/bridge";
import { FakeBackend } from "../src/fake/backend";
import commands from "../src/ipc/commands.json";

// member, arguments passed, command, argument object sent
const table: [keyof typeof api, unknown[], string, Record<string, unknown>][] = [
  ["list", [], "list", {}],
  ["get", [4], "get", { id: 4 }],
  ["search", ["кот"], "search", { query: "кот" }],
  ["find", [4, "кот"], "find", { id: 4, query: "кот" }],
  ["peaks", [4], "peaks", { id: 4 }],
  ["pick", ["v4"], "pick", { model: "v4" }],
  ["add", [["/a.wav"], "multi"], "add", { paths: ["/a.wav"], model: "multi" }],
  ["cancel", [4], "cancel", { id: 4 }],
  ["retry", [4], "retry", { id: 4 }],
  ["remove", [4], "remove", { id: 4 }],
  ["rename", [4, "Новое"], "rename", { id: 4, title: "Новое" }],
  ["editPhrases", [4, [{ id: 1, text: "да", speaker: null }]], "edit_phrases", { id: 4, edits: [{ id: 1, text: "да", speaker: null }] }],
  ["editSpeakers", [4, [{ id: 0, name: "Анна", into: null }]], "edit_speakers", { id: 4, edits: [{ id: 0, name: "Анна", into: null }] }],
  ["copy", [4], "copy", { id: 4 }],
  ["export", [4, "srt"], "export", { id: 4, format: "srt" }],
  ["exportAudio", [4], "export_audio", { id: 4 }],
  ["folder", [], "folder", {}],
  ["chooseFolder", [], "choose_folder", {}],
  ["setFolderFormat", ["md"], "set_folder_format", { format: "md" }],
  ["openFolder", [], "open_folder", {}],
  ["revealFiles", [4], "reveal_files", { id: 4 }],
  ["openFile", [4, "text"], "open_file", { id: 4, kind: "text" }],
  ["microphones", [], "microphones", {}],
  ["microphoneAllowed", [], "microphone_allowed", {}],
  ["openMicrophoneSettings", [], "open_microphone_settings", {}],
  ["checkMicrophone", [null], "check_microphone", { microphone: null }],
  ["stopMicrophoneCheck", [2], "stop_microphone_check", { number: 2 }],
  ["recording", [], "recording", {}],
  ["callsSupported", [], "calls_supported", {}],
  ["computerAllowed", [], "computer_allowed", {}],
  ["openComputerSettings", [], "open_computer_settings", {}],
  ["startRecording", ["Запись", "multi", "builtin", true], "start_recording", { title: "Запись", model: "multi", microphone: "builtin", call: true }],
  ["pauseRecording", [true], "pause_recording", { paused: true }],
  ["switchMicrophone", [null], "switch_microphone", { microphone: null }],
  ["stopRecording", [4], "stop_recording", { id: 4 }],
  ["models", [], "models", {}],
  ["downloadModel", ["v4"], "download_model", { model: "v4" }],
  ["stopDownload", [], "stop_download", {}],
  ["checkUpdate", [], "check_update", {}],
  ["installUpdate", [], "install_update", {}],
];

afterEach(() => useBridge(undefined));

function recorder(): { bridge: Bridge; sent: [string, unknown][] } {
  const sent: [string, unknown][] = [];
  const bridge: Bridge = {
    invoke: (cmd, args) => (sent.push([cmd, args]), Promise.resolve(null)),
    listen: () => () => {},
    assetUrl: (path) => `asset://localhost/${encodeURIComponent(path)}`,
  };
  return { bridge, sent };
}

describe("api", () => {
  it("has one member per command and audioUrl", () => {
    expect(Object.keys(api).sort()).toEqual([...table.map((row) => row[0]), "audioUrl"].sort());
    expect(table.map((row) => row[2]).sort()).toEqual(commands.map((c) => c.name).sort());
  });

  it.each(table)("%s calls %s with its named arguments", async (member, args, command, sent) => {
    const { bridge, sent: log } = recorder();
    useBridge(bridge);
    await (api[member] as (...a: unknown[]) => Promise<unknown>)(...args);
    expect(log).toEqual([[command, sent]]);
  });

  it("passes every member's arguments through the back end's own argument check", async () => {
    const fake = new FakeBackend();
    fake.seed([{ id: 4, title: "Встреча", files: { audio: "/m/a.m4a", text: "/m/a.txt" } }]);
    fake.disk.add("/a.wav");
    fake.release = { version: "0.3.0", notes: null };
    useBridge(fake);
    for (const [member, args] of table) {
      const result = (api[member] as (...a: unknown[]) => Promise<unknown>)(...args);
      await result.catch((error) => expect(String(error), member).not.toMatch(/аргумент|команда/));
    }
  });

  it("turns a stored audio path into an asset address", () => {
    useBridge(recorder().bridge);
    expect(api.audioUrl("/data/audio/7.m4a")).toBe("asset://localhost/%2Fdata%2Faudio%2F7.m4a");
  });

  it("rejects with the back end's text unchanged", async () => {
    const fake = new FakeBackend();
    useBridge(fake);
    await expect(api.rename(99, "x")).rejects.toBe("запись удалена");
  });
});
