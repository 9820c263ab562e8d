// What the delete confirmation says: exactly what will be lost and what stays on disk.

export interface Kept {
  sound: boolean;
  text: boolean;
}

export function deletionWording(title: string, recorded: boolean, kept: Kept): { title: string; text: string } {
  const name = `«${title}»`;
  if (!recorded) {
    const rest = kept.sound
      ? "удалится вместе с правками. Исходный файл останется на месте."
      : "удалится вместе с правками. Исходного файла на прежнем месте нет, поэтому копия звука в программе может быть последней.";
    return { title: "Удалить расшифровку?", text: `${name} ${rest}` };
  }
  let text: string;
  if (kept.sound && kept.text) text = `${name} исчезнет из программы вместе со звуком и текстом. Файлы в папке записей останутся.`;
  else if (kept.sound) text = `${name} исчезнет из программы вместе с текстом. Звук останется в папке записей.`;
  else if (kept.text) text = `Звук ${name} удалится навсегда: в папке записей остался только текст.`;
  else text = `${name} удалится навсегда: и звук, и текст.`;
  return { title: "Удалить запись?", text };
}
