// The document formats the page offers for export and for the records folder.
import type { ExportFormat } from "../ipc/types";

export const exportFormats: readonly { id: ExportFormat; name: string }[] = [
  { id: "txt", name: "Текст" },
  { id: "md", name: "Markdown" },
  { id: "srt", name: "Субтитры" },
  { id: "vtt", name: "Субтитры для веба" },
  { id: "json", name: "Данные" },
];
