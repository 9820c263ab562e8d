import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import table from "../src/ipc/commands.json";
import records from "../src/ipc/records.json";
import { exportFormats } from "../src/lib/exports";
import { differences, recordDifferences, type Described } from "./declarations";

const read = (path: string) => readFileSync(new URL(path, import.meta.url), "utf8");
const sources = { api: read("../src/ipc/api.ts"), types: read("../src/ipc/types.ts"), backend: read("../src/fake/backend.ts") };
const commands = table as Described[];

describe("the page's declarations against the command table", () => {
  it("agree", () => {
    expect(differences(commands, sources)).toEqual([]);
  });

  it("offer the formats the back end reads, in its order", () => {
    const format = commands.find((c) => c.name === "export")!.arguments.find((a) => a.type === "ExportFormat")!;
    expect(exportFormats.map((f) => f.id)).toEqual(format.names);
  });

  it.each([
    ["a key renamed", 'call<void>("rename", { id, title })', 'call<void>("rename", { id, name: title })', "rename: api.ts sends keys [id,name], the command reads [id,title]"],
    ["a type changed", "rename: (id: number, title: string)", "rename: (id: number, title: number)", "rename.title: api.ts declares number, the command reads string"],
    ["a reply changed", 'call<boolean>("export_audio"', 'call<void>("export_audio"', "export_audio: api.ts expects void, the command replies boolean"],
    ["a command dropped", '  copy: (id: number) => call<void>("copy", { id }),\n', "", "copy: api.ts does not call it"],
    ["a command added", "  audioUrl:", '  launch: () => call<void>("launch"),\n  audioUrl:', "launch: api.ts calls a command the table lacks"],
  ])("tell %s in api.ts", (_, from, to, told) => {
    expect(sources.api).toContain(from);
    expect(differences(commands, { ...sources, api: sources.api.replace(from, to) })).toEqual([told]);
  });

  it("tell a list of names that types.ts declares otherwise than the command reads", () => {
    const types = sources.types.replace('"txt" | "md" | "srt" | "vtt" | "json"', '"txt" | "md" | "srt" | "json"');
    expect(types).not.toBe(sources.types);
    expect(differences(commands, { ...sources, types })).toEqual([
      "export.format: types.ts has ExportFormat [txt,md,srt,json], the command reads [txt,md,srt,vtt,json]",
      "set_folder_format.format: types.ts has ExportFormat [txt,md,srt,json], the command reads [txt,md,srt,vtt,json]",
    ]);
  });

  it("tell a reply type types.ts lacks and a command the in-memory back end does not run", () => {
    const types = sources.types.replace("export interface FolderSettings", "interface FolderSettings");
    const backend = sources.backend.replace('case "copy":', 'case "copied":');
    expect(differences(commands, { ...sources, types, backend })).toEqual([
      "copy: the in-memory back end does not run it",
      "folder: types.ts exports no FolderSettings",
    ]);
  });

  it("declare the records the replies carry, key for key and in order", () => {
    expect(recordDifferences(records, sources.types)).toEqual([]);
    const types = sources.types.replace("  durationMs: number;\n  createdAt: number;", "  createdAt: number;\n  durationMs: number;");
    const renamed = sources.types.replace("  missing: number;", "  absent: number;");
    expect(recordDifferences(records, types)).toEqual([
      "Detail: types.ts has [id,title,source,model,status,error,createdAt,durationMs,phrases,speakers,audio,files,original], the reply carries [id,title,source,model,status,error,durationMs,createdAt,phrases,speakers,audio,files,original]",
      "ListItem: types.ts has [id,title,source,model,status,error,createdAt,durationMs,progress], the reply carries [id,title,source,model,status,error,durationMs,createdAt,progress]",
    ]);
    expect(recordDifferences(records, renamed)).toEqual(["ModelState: types.ts has [id,absent], the reply carries [id,missing]"]);
  });
});
