// Texts of times, sizes and dates as the page shows them; times are integer milliseconds.

const two = (n: number) => String(n).padStart(2, "0");

// The whole seconds every time on the page is told in, as the player's clock counts them: a
// span of 7.5 s reads 0:07 and 7 с alike.
const wholeSeconds = (ms: number) => Math.floor(ms / 1000);

export function formatClock(ms: number): string {
  const s = wholeSeconds(ms);
  const h = Math.floor(s / 3600);
  const m = Math.floor(s / 60) % 60;
  return h > 0 ? `${h}:${two(m)}:${two(s % 60)}` : `${m}:${two(s % 60)}`;
}

// The recording timer keeps at least five characters: five seconds read 00:05.
export function formatTimer(ms: number): string {
  return formatClock(ms).padStart(5, "0");
}

export function formatSpan(ms: number): string {
  const s = wholeSeconds(ms);
  const m = Math.round(s / 60);
  if (m < 1) return `${Math.max(1, s)} с`;
  const parts = [];
  if (Math.floor(m / 60) > 0) parts.push(`${Math.floor(m / 60)} ч`);
  if (m % 60 > 0) parts.push(`${m % 60} мин`);
  return parts.join(" ");
}

const monthDay = new Intl.DateTimeFormat("ru-RU", { day: "numeric", month: "long" });

export function recordingTitle(time: Date, call: boolean): string {
  return `${call ? "Звонок" : "Запись"} ${monthDay.format(time)}, ${two(time.getHours())}:${two(time.getMinutes())}`;
}

// Tenths of a gigabyte are counted in integers so that 1.45e9 does not round by float error.
export function formatSize(bytes: number): string {
  if (bytes >= 1_000_000_000) {
    const tenths = Math.round(bytes / 100_000_000);
    return `${Math.floor(tenths / 10)},${tenths % 10} ГБ`;
  }
  return `${Math.round(bytes / 1_000_000)} МБ`;
}

// floor(x × n) through an integer step: 0.29 × 100 is 28.999… in floating point.
export function wholeParts(x: number, n: number): number {
  return Math.floor(Math.round(x * n * 1e4) / 1e4);
}

export function formatPercent(x: number): string {
  return `${wholeParts(x, 100)}%`;
}

const hour = 3_600_000;

function midnight(time: number): number {
  const d = new Date(time);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

export function dayGroup(ms: number, now = Date.now()): string {
  const today = midnight(now);
  if (ms >= today) return "Сегодня";
  if (ms >= midnight(today - 12 * hour)) return "Вчера";
  if (ms >= today - 6 * 24 * hour) return "На этой неделе";
  return "Раньше";
}

export function formatSerial(id: number): string {
  return String(id).padStart(3, "0");
}

export function formatDate(ms: number): string {
  const d = new Date(ms);
  return `${two(d.getDate())}.${two(d.getMonth() + 1)}.${d.getFullYear()}`;
}

export function baseName(path: string): string {
  return path.split(/[\\/]/).pop() ?? path;
}
