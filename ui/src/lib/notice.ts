// What the page says about a warning on an input's signal.
import type { Signal } from "../ipc/types";

export interface Notice {
  title: string;
  text: string;
  mild: boolean;
}

export type Source = "microphone" | "computer";

export function noticeFor(signal: Pick<Signal, "warning" | "heard">, source: Source = "microphone"): Notice | null {
  const { warning, heard } = signal;
  if (warning === null) return null;
  if (warning === "overrun") {
    return {
      title: source === "computer" ? "Часть звука собеседника пропала" : "Часть звука пропала",
      text: "Компьютер не успевает сохранять звук, и несколько секунд не записались. Запись идёт дальше.",
      mild: false,
    };
  }
  if (source === "computer") {
    return warning === "missing"
      ? {
          title: "Звук компьютера пропал",
          text: "Собеседник сейчас не записывается. Orvel подключится снова, как только сможет, ваш голос пишется дальше.",
          mild: false,
        }
      : {
          title: "Собеседника пока не слышно",
          text: "Если он уже говорит, проверьте, что звонок звучит через этот компьютер, а не через телефон.",
          mild: true,
        };
  }
  switch (warning) {
    case "missing":
      return { title: "Микрофон отключился", text: "Подключите его снова или выберите другой.", mild: false };
    case "silent":
      return {
        title: "Микрофон молчит",
        text: "Звука нет совсем. Проверьте, не выключен ли микрофон на корпусе или в настройках системы, или выберите другой.",
        mild: false,
      };
    case "quiet":
      return heard
        ? { title: "Уже минуту ничего не слышно", text: "Если вы говорите, проверьте микрофон. Если это пауза, всё в порядке.", mild: true }
        : {
            title: "Вас почти не слышно",
            text: "Сядьте ближе, прибавьте громкость входа в настройках звука или выберите другой микрофон.",
            mild: true,
          };
    case "loud":
      return {
        title: "Слишком громко",
        text: "Звук искажается. Отодвиньтесь от микрофона или убавьте громкость входа в настройках звука.",
        mild: false,
      };
  }
}
