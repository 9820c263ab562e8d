// The document formats, in the back end's order, with the one name each goes by on the page: in the
// export menu and in the records folder's format setting.
import type { ExportFormat } from "../ipc/types";

export const exportFormats: readonly { id: ExportFormat; name: string }[] = [
  { id: "txt", name: "Текст" },
  { id: "md", name: "Markdown" },
  { id: "srt", name: "Субтитры" },
  { id: "vtt", name: "Субтитры для веба" },
  { id: "json", name: "Данные" },
];
