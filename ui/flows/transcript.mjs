// Flows of the transcript page: the document, the player on real audio, finding, editing,
// and a long transcript's speed. Fixtures are built here and handed to the page's setup.
import assert from "node:assert/strict";
import { wav } from "./wav.mjs";

const sentences = [
  "Добрый день, начинаем планёрку.",
  "Сначала о главном: бюджет на следующий квартал.",
  "Мы с отделом продаж долго спорили, но в итоге договорились.",
  "Понятно.",
  "Обучение оставили прежним, а оборудование согласуем в пятницу.",
  "Когда придут счета от поставщиков?",
  "Обещали к среде, но я бы не рассчитывал.",
];

// Phrases of `length` ms with `gap` ms between them; the speaker changes every `every` phrases.
function talk(count, { every = 1, speakers = 2, length = 4000, gap = 500, base = 100, from = 0 } = {}) {
  return Array.from({ length: count }, (_, i) => ({
    id: base + i,
    start: from + i * (length + gap),
    end: from + i * (length + gap) + length,
    speaker: Math.floor(i / every) % speakers,
    text: sentences[i % sentences.length],
  }));
}

const seed = (fake, items) => fake.seed(items);

// A waveform of speech-like swells, one byte per 20 ms.
const peaksOf = (ms) => Array.from({ length: Math.ceil(ms / 20) }, (_, i) => Math.round(255 * Math.abs(Math.sin(i / 40) * Math.sin(i / 333))));
const march = new Date(2025, 2, 11, 10, 30).getTime();

// Audio elements the player creates, for a flow to look at.
function watchAudio() {
  const Original = window.Audio;
  window.__audio = [];
  window.Audio = function (...args) {
    const element = new Original(...args);
    window.__audio.push(element);
    return element;
  };
}

// Every task that kept the page's thread for more than 50 ms.
function watchLongTasks() {
  window.__long = [];
  new PerformanceObserver((list) => window.__long.push(...list.getEntries().map((e) => e.duration))).observe({ type: "longtask" });
}

const audio = (page) =>
  page.evaluate(() => {
    const a = window.__audio.at(-1);
    return { paused: a.paused, time: a.currentTime, rate: a.playbackRate, src: a.src };
  });

const clock = (page) => page.locator(".display .now").textContent();
// The words of each element, its pieces joined by blanks.
const texts = (locator) =>
  locator.evaluateAll((els) =>
    els.map((e) => {
      const walk = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
      const parts = [];
      while (walk.nextNode()) parts.push(walk.currentNode.textContent);
      return parts.join(" ").replace(/\s+/g, " ").trim();
    }),
  );

export const transcriptFlows = [
  {
    name: "transcript: the document head, 95 turns in 4 skippable blocks, saved files, export menu, light and dark",
    async run({ open, shot }) {
      const phrases = talk(95);
      const item = {
        id: 1,
        title: "Интервью с Анной",
        durationMs: 95 * 4500,
        createdAt: march,
        speakers: { "0": "Анна" },
        phrases,
        files: { audio: "/home/user/Музыка/Orvel/Интервью с Анной.m4a", text: "/home/user/Музыка/Orvel/Интервью с Анной.txt" },
      };
      for (const colorScheme of ["light", "dark"]) {
        const page = await open({ setup: seed, arg: [item], colorScheme });
        const main = page.locator("main");
        await main.getByRole("slider", { name: "Место в записи" }).waitFor();
        assert.equal(await main.getByRole("textbox", { name: "Название записи" }).inputValue(), "Интервью с Анной");
        const facts = await main.locator(".fact").evaluateAll((els) => els.map((e) => [e.querySelector("dt").textContent, e.querySelector("dd").textContent]));
        assert.deepEqual(facts, [["Запись", "001"], ["Дата", "11.03.2025"], ["Длительность", "7:07"], ["Реплик", "95"], ["Модель", "GigaAM ML-2"]]);
        assert.equal(await main.getByText("Спикеры · 2").count(), 1);
        assert.deepEqual(await texts(main.locator(".speaker")), ["Анна 50%", "Спикер 2 49%"]);
        assert.deepEqual(await texts(main.getByRole("region", { name: "Файлы записи" }).getByRole("button")), [
          "Показать в папке",
          "Интервью с Анной.m4a",
          "Интервью с Анной.txt",
        ]);
        const blocks = main.locator(".block");
        assert.equal(await blocks.count(), 4);
        assert.equal(await main.locator(".turn").count(), 95);
        const sizes = await blocks.evaluateAll((els) => els.map((e) => [getComputedStyle(e).contentVisibility, e.style.containIntrinsicBlockSize]));
        assert.deepEqual(sizes, [["auto", "auto 2700px"], ["auto", "auto 2700px"], ["auto", "auto 2700px"], ["auto", "auto 450px"]]);
        await page.waitForTimeout(200);
        await shot(page, `transcript-${colorScheme}`);

        await main.getByRole("button", { name: "Сохранить в файл" }).click();
        const menu = page.getByRole("menu");
        assert.deepEqual(await texts(menu.getByRole("menuitem")), [
          "Текст .txt",
          "Markdown .md",
          "Субтитры .srt",
          "Субтитры для веба .vtt",
          "Данные .json",
          "Звук .m4a",
        ]);
        await shot(page, `export-menu-${colorScheme}`);
        await page.keyboard.press("Escape");

        // The bar takes the title once the head's title has scrolled away.
        const barTitle = main.locator(".bar h2");
        assert.equal(await barTitle.count(), 0);
        await main.locator(".scroller").evaluate((el) => el.scrollBy(0, 400));
        await barTitle.waitFor();
        assert.equal(await barTitle.textContent(), "Интервью с Анной");
        if (colorScheme === "light") await page.close();
      }
    },
  },
  {
    name: "transcript: without stored audio no player, no keys and no Звук; a waiting recording shows what was heard live",
    async run({ open, shot }) {
      const page = await open({
        before: watchAudio,
        setup: seed,
        arg: [
          { id: 1, title: "Старая лекция", source: "/home/user/лекция.mp3", durationMs: 60_000, stored: null, phrases: talk(3) },
          { id: 2, title: "Тишина", durationMs: 10_000, stored: null },
          {
            id: 3,
            title: "Запись 11 марта, 10:30",
            status: "queued",
            durationMs: 20_000,
            speakers: { "1": "Олег" },
            phrases: talk(4, { every: 2 }),
            files: { audio: "/home/user/Музыка/Orvel/Запись 11 марта, 10:30.wav", text: null },
          },
          { id: 0, title: "Длинное слово", durationMs: 5_000, stored: null, createdAt: march,
            phrases: [{ id: 1000, start: 0, end: 4000, speaker: 0, text: "сверхдлинноесловобезединогопробела".repeat(8) }] },
        ],
      });
      const main = page.locator("main");
      await main.getByRole("heading", { name: "Ждёт своей очереди" }).waitFor();
      assert.deepEqual(await texts(main.locator(".bar button")), [""]);
      assert.equal(await main.locator(".bar button").getAttribute("aria-label"), "Ещё");
      const live = main.locator(".live");
      assert.equal(await live.locator("h2").textContent(), "Распознано во время записи");
      assert.deepEqual(await texts(live.locator(".who")), ["0:00 Спикер 1", "0:09 Олег"]);
      assert.equal(await main.getByRole("region", { name: "Файлы записи" }).getByRole("button").count(), 2);
      await shot(page, "transcript-waiting");

      await page.getByRole("navigation").getByText("Тишина").click();
      await main.getByText("В этой записи не нашлось речи.").waitFor();
      await page.getByRole("navigation").getByText("Старая лекция").click();
      await main.locator(".turn").first().waitFor();
      assert.equal(await main.getByRole("slider").count(), 0);
      assert.equal(await main.getByRole("region", { name: "Файлы записи" }).count(), 0);
      await main.locator(".turn").first().click();
      for (const key of ["Space", "ArrowRight", "ArrowLeft"]) await page.keyboard.press(key);
      assert.deepEqual(await page.evaluate(() => window.__audio.at(-1).paused), true);
      assert.equal(await page.evaluate(() => window.__fake.called("peaks").length), 0);
      await main.getByRole("button", { name: "Сохранить в файл" }).click();
      assert.equal(await page.getByRole("menuitem", { name: /Звук/ }).count(), 0);
      assert.equal(await page.getByRole("menuitem").count(), 5);
      await page.keyboard.press("Escape");

      // A word without a break wraps in the column instead of scrolling sideways.
      await page.getByRole("navigation").getByText("Длинное слово").click();
      await main.locator(".turn").first().waitFor();
      const text = main.locator(".turn .text").first();
      assert.equal(await text.evaluate((el) => el.scrollWidth - el.clientWidth), 0);
      assert.ok((await text.boundingBox()).height > 100);
      await shot(page, "transcript-long-word");
    },
  },
  {
    name: "player: real audio plays, four speeds, seeks clamp to the recording, the waveform by width and speaker",
    async run({ open, shot, site, allow }) {
      site.media.set("/data/audio/2.m4a", wav(20));
      site.media.set("/data/audio/2.mp3", wav(20));
      site.media.set("/data/audio/1.m4a", null);
      allow("404");
      const phrases = [
        { id: 10, start: 0, end: 4000, speaker: 0, text: "Добрый день, начинаем планёрку." },
        { id: 11, start: 4500, end: 8000, speaker: 1, text: "Сначала о главном." },
        { id: 12, start: 8500, end: 12_000, speaker: 0, text: "Бюджет на следующий квартал." },
        { id: 13, start: 13_000, end: 16_000, speaker: 2, text: "Понятно." },
      ];
      const items = [
        { id: 1, title: "Сломанный звук", durationMs: 0, phrases: phrases.slice(0, 1), peaks: [] },
        { id: 2, title: "Планёрка", durationMs: 20_000, speakers: { "0": "Анна" }, phrases },
      ];
      const page = await open({ before: watchAudio, setup: seed, arg: items });
      const main = page.locator("main");
      const slider = main.getByRole("slider", { name: "Место в записи" });
      await slider.waitFor();
      assert.equal(await slider.getAttribute("aria-valuemax"), "20");

      // Bars every 3 pixels of the track, one path per speaker; the ruler by the width.
      const wave = main.locator(".wave");
      const drawn = () =>
        wave.evaluate((el) => ({
          width: Number(el.querySelector(".rest").getAttribute("width")),
          bars: (el.querySelector(".rest").innerHTML.match(/M/g) ?? []).length,
          paths: el.querySelectorAll(".rest path").length,
          dim: el.querySelectorAll("path.dim").length,
          labels: [...el.querySelectorAll(".tick")].map((t) => t.textContent),
        }));
      for (const [width, bars, labels] of [
        [300, 100, ["0:00", "0:06", "0:13", "0:20"]],
        [1000, 333, ["0:00", "0:03", "0:06", "0:10", "0:13", "0:16", "0:20"]],
      ]) {
        await wave.evaluate((el, w) => Object.assign(el.style, { flex: "none", width: `${w}px` }), width);
        await page.waitForFunction((w) => document.querySelector(".rest").getAttribute("width") === String(w), width);
        assert.deepEqual(await drawn(), { width, bars, paths: 4, dim: 0, labels });
      }
      await wave.evaluate((el) => el.removeAttribute("style"));
      await page.waitForFunction(() => document.querySelector(".rest").getAttribute("width") !== "1000");
      const { width } = await drawn();
      assert.equal((await drawn()).bars, Math.floor(width / 3));

      // A highlighted speaker stands out; the others, and the bars without a speaker, dim.
      await main.locator(".speaker", { hasText: "Спикер 2" }).hover();
      assert.equal((await drawn()).dim, 6);
      await page.mouse.move(700, 30);
      assert.equal((await drawn()).dim, 0);

      // Play, and the element moves.
      await main.getByRole("button", { name: "Слушать", exact: true }).click();
      await page.waitForFunction(() => window.__audio.at(-1).currentTime > 0.3);
      assert.match(await clock(page), /^▶ 0:0\d$/);
      await main.getByRole("button", { name: "Пауза", exact: true }).waitFor();
      const rates = [];
      for (let i = 0; i < 4; i++) {
        await main.getByRole("button", { name: /^Скорость / }).click();
        rates.push([await main.getByRole("button", { name: /^Скорость / }).getAttribute("aria-label"), (await audio(page)).rate]);
      }
      assert.deepEqual(rates, [["Скорость 1,25×", 1.25], ["Скорость 1,50×", 1.5], ["Скорость 2,0×", 2], ["Скорость 1,0×", 1]]);
      await main.getByRole("button", { name: "Пауза", exact: true }).click();
      await main.getByRole("button", { name: "Слушать", exact: true }).waitFor();
      assert.equal((await audio(page)).paused, true);
      assert.match(await clock(page), /^■ /);
      await shot(page, "player-paused");

      // End, then forward stays at the end; Home, then back stays at 0.
      await slider.focus();
      await page.keyboard.press("End");
      assert.equal(await slider.getAttribute("aria-valuenow"), "20");
      await main.getByRole("button", { name: "Вперёд на 5 секунд" }).click();
      assert.equal(await slider.getAttribute("aria-valuenow"), "20");
      assert.equal((await audio(page)).time, 20);
      await slider.focus();
      await page.keyboard.press("Home");
      await main.getByRole("button", { name: "Назад на 5 секунд" }).click();
      assert.deepEqual([await slider.getAttribute("aria-valuenow"), (await audio(page)).time], ["0", 0]);
      await slider.focus();
      await page.keyboard.press("ArrowRight");
      assert.deepEqual([await slider.getAttribute("aria-valuetext"), await clock(page)], ["0:05", "■ 0:05"]);

      // Dragging scrubs continuously and ends at the recording's end past the right edge.
      const box = await slider.boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + 20);
      await page.mouse.down();
      assert.equal(await slider.getAttribute("aria-valuenow"), "10");
      await page.mouse.move(box.x + box.width * 0.75, box.y + 20);
      assert.equal(await slider.getAttribute("aria-valuenow"), "15");
      assert.equal(await main.locator(".hover").textContent().then((t) => t.trim()), "0:15");
      await shot(page, "player-scrub");
      await page.mouse.move(box.x + box.width + 200, box.y + 20);
      await page.mouse.up();
      assert.equal(await slider.getAttribute("aria-valuenow"), "20");

      // Another stored file for the same item: back to the start, the speed kept.
      await main.getByRole("button", { name: /^Скорость / }).click();
      await page.evaluate(() => {
        window.__fake.rows.get(2).stored = "mp3";
        window.__fake.emit("queue", { type: "changed", id: 2 });
      });
      await page.waitForFunction(() => performance.getEntriesByType("resource").some((e) => e.name.endsWith("2.mp3")));
      assert.deepEqual(await clock(page), "■ 0:00");
      await main.getByRole("button", { name: "Слушать", exact: true }).click();
      await page.waitForFunction(() => !window.__audio.at(-1).paused);
      assert.equal((await audio(page)).rate, 1.25);
      await main.getByRole("button", { name: "Пауза", exact: true }).click();
      await main.getByRole("button", { name: "Сохранить в файл" }).click();
      await page.getByRole("menuitem", { name: "Звук .mp3" }).waitFor();
      await page.keyboard.press("Escape");

      // A narrow sheet leaves the display out.
      const display = main.locator(".display");
      assert.ok(await display.isVisible());
      await page.setViewportSize({ width: 1000, height: 800 });
      await display.waitFor({ state: "hidden" });
      await page.setViewportSize({ width: 1200, height: 800 });
      await display.waitFor();

      // A file that cannot be opened: the toast, nothing plays; no peaks draw flat bars, and a
      // recording of no length puts no NaN on the page.
      await page.getByRole("navigation").getByText("Сломанный звук").click();
      await page.getByRole("status").getByText("Не удалось открыть звук записи").waitFor();
      await main.getByRole("button", { name: "Слушать", exact: true }).click();
      await page.waitForTimeout(200);
      assert.equal((await audio(page)).paused, true);
      const heights = await wave.evaluate((el) => [...el.querySelector(".rest").innerHTML.matchAll(/v-([\d.]+)/g)].map((m) => m[1]));
      assert.ok(heights.length > 100 && heights.every((h) => h === "1.0"), heights.join());
      assert.ok(await page.evaluate(() => !document.body.innerHTML.includes("NaN") && !document.body.innerHTML.includes("Infinity")));
      assert.ok((await texts(wave.locator(".tick"))).every((t) => t === "0:00"));
      assert.equal(await main.locator(".cursor").evaluate((el) => el.style.left), "0%");
      await slider.focus();
      await page.keyboard.press("End");
      assert.deepEqual([await slider.getAttribute("aria-valuemax"), await slider.getAttribute("aria-valuenow")], ["0", "0"]);
    },
  },
  {
    name: "playback keys: Space and arrows outside fields, menus and dialogs; the text follows playback and pauses after the wheel",
    async run({ open }) {
      const page = await open({
        before: watchAudio,
        setup: seed,
        arg: [{ id: 1, title: "Перекличка", durationMs: 60_000, speakers: { "0": "Анна" }, phrases: talk(60, { length: 900, gap: 100 }) }],
      });
      const main = page.locator("main");
      await main.getByRole("slider").waitFor();
      const paused = async () => (await audio(page)).paused;

      await main.locator("[data-phrase='102']").click();
      assert.equal(await clock(page), "■ 0:02");
      await page.keyboard.press("Space");
      await page.waitForFunction(() => !window.__audio.at(-1).paused);
      await page.keyboard.press("Space");
      await main.getByRole("button", { name: "Слушать", exact: true }).waitFor();
      assert.equal(await paused(), true);
      const at = (await audio(page)).time;
      await page.keyboard.press("ArrowRight");
      const near = async (seconds) => assert.ok(Math.abs((await audio(page)).time - seconds) < 0.001, `${seconds}`);
      await near(at + 5);
      await page.keyboard.press("ArrowLeft");
      await page.keyboard.press("ArrowLeft");
      await near(Math.max(0, at - 5));

      // Finishing a text selection with the mouse does not move playback.
      const before = (await audio(page)).time;
      // The jump of the arrows scrolls once more on the next frame.
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const phrase = await main.locator("[data-phrase='104']").boundingBox();
      await page.mouse.move(phrase.x + 2, phrase.y + phrase.height / 2);
      await page.mouse.down();
      await page.mouse.move(phrase.x + phrase.width - 2, phrase.y + phrase.height / 2, { steps: 5 });
      await page.mouse.up();
      assert.ok((await page.evaluate(() => String(getSelection()))).length > 5);
      assert.equal((await audio(page)).time, before);
      await page.mouse.click(900, 700);

      // Typing, menus, dialogs and buttons keep their Space.
      const title = main.getByRole("textbox", { name: "Название записи" });
      await title.focus();
      await page.keyboard.press("Space");
      assert.equal(await title.inputValue(), "Перекличка ");
      await page.keyboard.press("Escape");
      assert.equal(await title.inputValue(), "Перекличка");
      await main.getByRole("button", { name: "Ещё" }).click();
      await page.getByRole("menu").waitFor();
      await page.keyboard.press("Space");
      await page.keyboard.press("Escape");
      await main.getByRole("button", { name: "Имена и объединение" }).first().click();
      await page.getByRole("dialog", { name: "Спикеры" }).waitFor();
      await page.keyboard.press("Space");
      await page.keyboard.press("Escape");
      await main.getByRole("button", { name: "Копировать текст" }).focus();
      await page.keyboard.press("Space");
      await page.getByRole("status").getByText("Скопировано").waitFor();
      assert.equal(await paused(), true);

      // Following: the phrase playing stays in the middle of the page.
      const centred = () => {
        const phrase = document.querySelector(".text .current");
        const page = document.querySelector(".scroller").getBoundingClientRect();
        if (!phrase) return false;
        const box = phrase.getBoundingClientRect();
        return Math.abs((box.top + box.bottom) / 2 - (page.top + page.bottom) / 2) < 30;
      };
      // The time button would take Space itself.
      await main.getByRole("button", { name: "Слушать с 0:20" }).click();
      await page.evaluate(() => document.activeElement.blur());
      await page.keyboard.press("Space");
      await page.waitForFunction(centred, null, { timeout: 4000 });
      await page.mouse.move(700, 400);
      await page.mouse.wheel(0, -300);
      await page.waitForTimeout(300);
      const scrolled = await main.locator(".scroller").evaluate((el) => el.scrollTop);
      const playing = await main.locator(".text .current").getAttribute("data-phrase");
      await page.waitForFunction((id) => document.querySelector(".text .current")?.getAttribute("data-phrase") !== id, playing);
      await page.waitForTimeout(1200);
      assert.equal(await main.locator(".scroller").evaluate((el) => el.scrollTop), scrolled);
      await page.keyboard.press("ArrowRight");
      await page.waitForFunction(centred, null, { timeout: 500 });
      const jumped = await main.locator(".text .current").getAttribute("data-phrase");
      await page.waitForFunction((id) => document.querySelector(".text .current")?.getAttribute("data-phrase") !== id, jumped);
      await page.waitForFunction(centred, null, { timeout: 2000 });
      await page.keyboard.press("Space");
    },
  },
  {
    name: "find: hits of the library search inside the open transcript, 3 из 3 and 1 из 3, Enter steps, a hit opened from the list",
    async run({ open, shot }) {
      const said = [
        [0, "Добрый день, начинаем планёрку."],
        [1, "Сначала о главном: бюджет на следующий квартал."],
        [0, "Мы с отделом продаж долго спорили, но в итоге бюджет на рекламу сократили почти вдвое."],
        [1, "Понятно."],
        [0, "Бюджет на обучение оставили прежним."],
        [1, "А что с оборудованием?"],
      ];
      const items = [
        { id: 1, title: "Бюджетный отчёт", source: "/home/user/отчёт.m4a", durationMs: 60_000 },
        {
          id: 2,
          title: "Планёрка отдела",
          durationMs: 420_000,
          speakers: { "0": "Анна" },
          phrases: said.map(([speaker, text], i) => ({ id: 300 + i, start: i * 61_000, end: i * 61_000 + 50_000, speaker, text })),
        },
      ];
      const page = await open({ before: watchAudio, setup: seed, arg: items });
      const main = page.locator("main");
      const bar = main.getByRole("group", { name: "Найденное в записи" });
      await main.getByRole("slider").waitFor();
      const field = page.getByRole("searchbox", { name: "Искать в записях" });
      await field.fill("бюджет");
      await bar.waitFor();
      const count = () => bar.locator(".count").textContent();
      assert.equal(await count(), "3");
      assert.equal(await main.locator(".text mark").count(), 3);
      const found = () => main.locator(".text .target").getAttribute("data-phrase");

      await bar.getByRole("button", { name: "Предыдущее место" }).click();
      assert.deepEqual([await count(), await found(), await clock(page)], ["3 из 3", "304", "■ 4:04"]);
      await bar.getByRole("button", { name: "Следующее место" }).click();
      assert.deepEqual([await count(), await found(), await clock(page)], ["1 из 3", "301", "■ 1:01"]);
      await field.press("Enter");
      assert.deepEqual([await count(), await found()], ["2 из 3", "302"]);
      await page.waitForTimeout(300);
      assert.ok(await main.locator(".text .target").isVisible());
      await shot(page, "find-light");
      await field.press("Shift+Enter");
      assert.equal(await count(), "1 из 3");

      // A narrower query no longer holds the selected phrase: the selection goes.
      await field.fill("бюджет рекламу");
      await page.waitForFunction(() => document.querySelector(".find .count")?.textContent === "1");
      assert.equal(await main.locator(".text .target").count(), 0);

      // A hit opened in the library list is selected, heard and shown.
      await field.fill("бюджет");
      await bar.locator(".count", { hasText: "3" }).waitFor();
      await page.getByRole("navigation").locator(".hit").nth(2).click();
      await bar.locator(".count", { hasText: "3 из 3" }).waitFor();
      assert.deepEqual([await found(), await clock(page)], ["304", "■ 4:04"]);
      assert.ok(await main.locator(".text .target").isVisible());
      await field.fill("");
      await bar.waitFor({ state: "detached" });
      assert.equal(await main.locator(".text mark").count(), 0);
    },
  },
  {
    name: "document: rename sends only a real change, copy and export say so, saved files are written and opened, a failed folder copy is told",
    async run({ open, shot }) {
      const page = await open({ setup: seed, arg: [{ id: 1, title: "Созвон с командой", durationMs: 30_000, phrases: talk(4) }] });
      const main = page.locator("main");
      const fake = (fn, arg) => page.evaluate(fn, arg);
      const called = (cmd) => fake((c) => window.__fake.called(c), cmd);
      const title = main.getByRole("textbox", { name: "Название записи" });
      await title.waitFor();

      for (const typed of ["   ", "Созвон с командой", "  Созвон с командой "]) {
        await title.fill(typed);
        await title.blur();
        assert.equal(await title.inputValue(), "Созвон с командой");
      }
      await title.fill("Что-то другое");
      await title.press("Escape");
      assert.equal(await title.inputValue(), "Созвон с командой");
      assert.deepEqual(await called("rename"), []);
      await title.fill("  Созвон по бюджету ");
      const before = await fake(() => window.__fake.calls.length);
      await title.press("Enter");
      await page.getByRole("navigation").getByText("Созвон по бюджету").waitFor();
      assert.deepEqual(await called("rename"), [{ id: 1, title: "Созвон по бюджету" }]);
      // The edit and one reload of what is stored (no search: nothing is asked), nothing more.
      await page.waitForTimeout(300);
      const after = await fake((from) => window.__fake.calls.slice(from).map((c) => c.cmd).sort(), before);
      assert.deepEqual(after, ["get", "list", "rename"]);
      assert.equal(await title.inputValue(), "Созвон по бюджету");

      await main.getByRole("button", { name: "Копировать текст" }).click();
      await page.getByRole("status").getByText("Скопировано").waitFor();
      assert.ok((await fake(() => window.__fake.clipboard)).startsWith("Добрый день"));

      // A cancelled save dialog says nothing; a written file says so.
      const exportAs = async (name) => {
        await main.getByRole("button", { name: "Сохранить в файл" }).click();
        await page.getByRole("menuitem", { name }).click();
      };
      await page.getByRole("status").getByText("Скопировано").waitFor({ state: "detached", timeout: 4000 });
      await fake(() => (window.__fake.saveAnswer = false));
      await exportAs("Субтитры .srt");
      await page.waitForFunction(() => window.__fake.called("export").length === 1);
      await page.waitForTimeout(100);
      assert.equal(await page.locator(".toast").count(), 0);
      await fake(() => (window.__fake.saveAnswer = true));
      await exportAs("Markdown .md");
      await page.getByRole("status").getByText("Сохранено").waitFor();
      await exportAs("Звук .m4a");
      await page.waitForFunction(() => window.__fake.called("export_audio").length === 1);
      assert.deepEqual(await called("export"), [{ id: 1, format: "srt" }, { id: 1, format: "md" }]);
      assert.deepEqual(await called("export_audio"), [{ id: 1 }]);

      // Saved files: none yet, then written by the reveal, then opened.
      const files = main.getByRole("region", { name: "Файлы записи" });
      assert.equal(await files.getByText("Сейчас в папке записей их нет.").count(), 1);
      await files.getByRole("button", { name: "Сохранить и показать в папке" }).click();
      await files.getByRole("button", { name: "Показать в папке" }).waitFor();
      assert.deepEqual(await texts(files.getByRole("button")), ["Показать в папке", "Созвон по бюджету.m4a", "Созвон по бюджету.txt"]);
      await files.getByRole("button", { name: "Созвон по бюджету.txt" }).click();
      await page.waitForFunction(() => window.__fake.called("open_file").length === 1);
      assert.deepEqual(await called("open_file"), [{ id: 1, kind: "text" }]);
      await files.getByRole("button", { name: "Созвон по бюджету.m4a" }).hover();
      await page.getByRole("tooltip").getByText("Открыть /home/user/Музыка/Orvel/Созвон по бюджету.m4a").first().waitFor();
      await shot(page, "saved-files");

      // Stored in the program but not in the records folder: the edit shows, and the reason.
      await fake(() => (window.__fake.folderError = "нет места на диске"));
      await title.fill("Созвон по бюджету, итог");
      await title.press("Enter");
      await page.getByRole("status").getByText("правка сохранена в программе, но не в файле: нет места на диске").waitFor();
      await page.getByRole("navigation").getByText("Созвон по бюджету, итог").waitFor();
      await fake(() => {
        window.__fake.rows.get(1).files.text = null;
        window.__fake.failing.set("open_file", "файла уже нет в папке");
      });
      await files.getByRole("button", { name: "Созвон по бюджету.m4a" }).click();
      await page.getByRole("status").getByText("файла уже нет в папке").waitFor();
      await page.waitForTimeout(300);
      await shot(page, "toast-folder");
    },
  },
  {
    name: "editing: the inline editor sends only changes, erasing needs an explicit save, a reload keeps the typing, a turn goes to a new speaker",
    async run({ open, shot }) {
      const phrase = (id, start, speaker, text) => ({ id, start, end: start + 2000, speaker, text });
      const item = {
        id: 1,
        title: "Планёрка",
        durationMs: 20_000,
        speakers: { "0": "Анна", "3": "Вера" },
        phrases: [
          phrase(1, 0, 0, "Добрый день."),
          phrase(2, 2500, 0, "Начинаем планёрку."),
          phrase(3, 5000, 0, "Все на месте?"),
          phrase(4, 8000, 1, "Да, все."),
          phrase(5, 10_500, 1, "Кроме Олега."),
          phrase(6, 13_000, 0, "Тогда начнём."),
          phrase(7, 16_000, null, "Можно вопрос?"),
        ],
      };
      for (const colorScheme of ["light", "dark"]) {
        const page = await open({ setup: seed, arg: [item], colorScheme });
        const main = page.locator("main");
        const edits = () => page.evaluate(() => window.__fake.called("edit_phrases").map((c) => c.edits));
        const editor = main.locator("form.editor");
        const rows = () => editor.getByRole("textbox", { name: "Текст фразы" });
        const focused = () => page.evaluate(() => document.activeElement.value);
        await main.locator("[data-phrase='2']").dblclick();
        await editor.waitFor();
        assert.equal(await rows().count(), 3);
        assert.equal(await focused(), "Начинаем планёрку.");
        if (colorScheme === "dark") {
          await shot(page, "editor-dark");
          break;
        }
        await page.keyboard.press("Enter");
        await editor.waitFor({ state: "detached" });

        await main.locator(".turn").first().hover();
        await main.getByRole("button", { name: "Править реплику" }).first().click();
        assert.equal(await focused(), "Добрый день.");
        await rows().first().fill("  Добрый день.  ");
        await rows().first().press("Enter");
        await editor.waitFor({ state: "detached" });
        assert.deepEqual(await edits(), []);

        // Erasing and pressing Enter deletes the phrase.
        await main.locator("[data-phrase='3']").dblclick();
        await rows().nth(2).fill("");
        await rows().nth(2).press("Enter");
        await main.locator("[data-phrase='3']").waitFor({ state: "detached" });
        assert.deepEqual(await edits(), [[{ id: 3, text: "", speaker: null }]]);

        // Erased and left for another turn: nothing is sent for it.
        await main.locator("[data-phrase='4']").dblclick();
        await rows().first().fill("");
        await main.locator("[data-phrase='6']").dblclick();
        assert.equal(await focused(), "Тогда начнём.");
        await page.keyboard.press("Escape");
        await editor.waitFor({ state: "detached" });
        assert.equal((await edits()).length, 1);
        assert.equal(await main.locator("[data-phrase='4']").textContent(), "Да, все.");

        // A reload while editing keeps what was typed and takes the rest as stored.
        await main.locator("[data-phrase='5']").dblclick();
        await rows().nth(1).fill("Кроме Олега, он в отпуске.");
        await page.evaluate(() => {
          window.__fake.rows.get(1).phrases.find((p) => p.id === 4).text = "Да, почти все.";
          window.__fake.emit("queue", { type: "changed", id: 1 });
        });
        await page.waitForFunction(() => document.querySelector("form.editor textarea").value === "Да, почти все.");
        assert.equal(await rows().nth(1).inputValue(), "Кроме Олега, он в отпуске.");
        await editor.getByRole("button", { name: "Отмена" }).click();
        await editor.waitFor({ state: "detached" });
        assert.equal(await main.locator("[data-phrase='5']").textContent(), "Кроме Олега.");

        // A phrase without a speaker offers "Неизвестный" only until another is chosen.
        await main.locator("[data-phrase='7']").dblclick();
        const who = editor.getByRole("combobox", { name: "Кто говорит" });
        assert.deepEqual(await texts(who.locator("option")), ["Неизвестный", "Анна", "Спикер 2"]);
        await who.selectOption({ label: "Анна" });
        assert.deepEqual(await texts(who.locator("option")), ["Анна", "Спикер 2"]);
        await page.keyboard.press("Escape");

        // Text and speaker changed in one save.
        await main.locator("[data-phrase='2']").dblclick();
        await rows().first().fill("Добрый день, коллеги.");
        await editor.getByRole("combobox", { name: "Кто говорит" }).nth(1).selectOption({ label: "Спикер 2" });
        await shot(page, "editor-light");
        await editor.getByRole("button", { name: "Сохранить" }).click();
        await editor.waitFor({ state: "detached" });
        await main.getByText("Добрый день, коллеги.").waitFor();
        assert.deepEqual((await edits()).at(-1), [
          { id: 1, text: "Добрый день, коллеги.", speaker: null },
          { id: 2, text: null, speaker: 1 },
        ]);

        // The whole turn to another speaker, or to a new one past every stored name.
        const turnOf = (id) => main.locator(".turn", { has: page.locator(`[data-phrase='${id}']`) });
        await turnOf(4).getByRole("button", { name: "Спикер 2" }).click();
        const menu = page.getByRole("menu");
        assert.deepEqual(await texts(menu.getByRole("menuitem")), ["Это Анна", "Это новый спикер", "Имена и объединение"]);
        await shot(page, "speaker-menu");
        await menu.getByRole("menuitem", { name: "Это новый спикер" }).click();
        await turnOf(4).getByRole("button", { name: "Спикер 5" }).waitFor();
        assert.deepEqual((await edits()).at(-1), [
          { id: 2, text: null, speaker: 4 },
          { id: 4, text: null, speaker: 4 },
          { id: 5, text: null, speaker: 4 },
        ]);

        // Another item opened while an editor is open: what was typed is kept.
        await page.evaluate(() => {
          window.__fake.seed([{ id: 9, title: "Другая запись", durationMs: 5000 }]);
          window.__fake.emit("queue", { type: "changed", id: 9 });
        });
        await main.locator("[data-phrase='6']").dblclick();
        await rows().first().fill("Тогда начнём, пожалуй.");
        await page.getByRole("navigation").getByText("Другая запись").click();
        await page.waitForFunction(() => window.__fake.called("edit_phrases").length === 4);
        assert.deepEqual((await edits()).at(-1), [{ id: 6, text: "Тогда начнём, пожалуй.", speaker: null }]);
      }
    },
  },
  {
    name: "editing: a turn saved with Enter low on the page stands above the floating player",
    async run({ open, shot }) {
      const page = await open({
        setup: seed,
        arg: [{ id: 1, title: "Планёрка", durationMs: 200_000, phrases: talk(40, { every: 2 }) }],
      });
      const main = page.locator("main");
      await main.getByRole("slider").waitFor();
      const player = await main.locator(".player").boundingBox();
      // A turn whose first line sits just above the player, the rest of it behind.
      const turn = main.locator(".turn", { has: page.locator("[data-phrase='110']") });
      await turn.evaluate((el, top) => {
        const box = el.closest(".scroller");
        box.scrollTop += el.getBoundingClientRect().top - (top - 40);
      }, player.y);
      await main.locator("[data-phrase='110']").dblclick();
      const editor = main.locator("form.editor");
      await editor.getByRole("textbox", { name: "Текст фразы" }).first().fill("Сначала о главном, то есть о деньгах.");
      await page.keyboard.press("Enter");
      await editor.waitFor({ state: "detached" });
      await main.getByText("Сначала о главном, то есть о деньгах.").waitFor();
      await page.waitForTimeout(100);
      const saved = await turn.boundingBox();
      assert.ok(saved.y + saved.height <= player.y, `the turn ends at ${saved.y + saved.height}, the player starts at ${player.y}`);
      assert.ok(saved.y + saved.height > player.y - 60, "scrolled no further than needed");
      await shot(page, "editor-saved-above-player");
    },
  },
  {
    name: "speakers dialog: names and merges, a merge target locks and a merged speaker is no target, saving sends every row",
    async run({ open, shot }) {
      const items = [
        { id: 1, title: "Монолог", durationMs: 20_000, phrases: talk(3, { speakers: 1 }) },
        { id: 2, title: "Трое", durationMs: 60_000, speakers: { "1": "Олег" }, phrases: talk(9, { speakers: 3, length: 5000 }) },
      ];
      for (const colorScheme of ["light", "dark"]) {
        const page = await open({ setup: seed, arg: items, colorScheme });
        const main = page.locator("main");
        const dialog = page.getByRole("dialog", { name: "Спикеры" });
        const merge = (name) => dialog.getByRole("combobox", { name: `Объединить: ${name}` });
        const name = (label) => dialog.getByRole("textbox", { name: `Имя: ${label}` });
        await main.getByRole("button", { name: "Имена и объединение" }).click();
        await dialog.waitFor();
        assert.deepEqual(await texts(dialog.locator(".spoken")), ["15 с", "15 с", "15 с"]);
        assert.deepEqual(
          await Promise.all(["Спикер 1", "Спикер 2", "Спикер 3"].map(async (l) => [await name(l).inputValue(), await name(l).getAttribute("placeholder")])),
          [["", "Спикер 1"], ["Олег", "Спикер 2"], ["", "Спикер 3"]],
        );
        assert.deepEqual(await texts(merge("Спикер 3").locator("option")), ["Отдельный спикер", "Это тоже Спикер 1", "Это тоже Олег"]);

        await merge("Спикер 1").selectOption({ label: "Это тоже Олег" });
        assert.equal(await merge("Олег").isDisabled(), true);
        assert.equal(await name("Спикер 1").isDisabled(), true);
        assert.deepEqual(await texts(merge("Спикер 3").locator("option")), ["Отдельный спикер", "Это тоже Олег"]);
        assert.equal(await dialog.locator(".row").first().locator(".mark").getAttribute("data-shape"), "circle");
        await page.waitForTimeout(200);
        await shot(page, `speakers-dialog-${colorScheme}`);
        if (colorScheme === "dark") break;
        await merge("Спикер 1").selectOption({ label: "Отдельный спикер" });
        assert.equal(await merge("Олег").isDisabled(), false);

        await name("Спикер 3").fill("Вера");
        assert.deepEqual(await texts(merge("Вера").locator("option")), ["Отдельный спикер", "Это тоже Спикер 1", "Это тоже Олег"]);
        await merge("Спикер 1").selectOption({ label: "Это тоже Олег" });
        await dialog.getByRole("button", { name: "Сохранить" }).click();
        await dialog.waitFor({ state: "detached" });
        assert.deepEqual(await page.evaluate(() => window.__fake.called("edit_speakers")), [
          { id: 2, edits: [{ id: 0, name: "", into: 1 }, { id: 1, name: "Олег", into: null }, { id: 2, name: "Вера", into: null }] },
        ]);
        await main.getByText("Спикеры · 2").waitFor();
        assert.deepEqual(await texts(main.locator(".speaker .name")), ["Олег", "Вера"]);

        // Every opening starts from what is stored; Enter in a name saves, Отмена does not.
        await main.locator(".speaker", { hasText: "Олег" }).hover();
        await page.getByRole("tooltip").getByText("Имя и объединение: Олег").first().waitFor();
        await main.locator(".speaker", { hasText: "Олег" }).click();
        await name("Спикер 2").fill("Олег Петрович");
        await dialog.getByRole("button", { name: "Отмена" }).click();
        await dialog.waitFor({ state: "detached" });
        await main.getByRole("button", { name: "Имена и объединение" }).click();
        assert.equal(await name("Спикер 2").inputValue(), "Олег");
        await name("Спикер 2").fill("Олег Петрович");
        await name("Спикер 2").press("Enter");
        await main.locator(".speaker .name", { hasText: "Олег Петрович" }).waitFor();
        assert.equal((await page.evaluate(() => window.__fake.called("edit_speakers"))).length, 2);

        // The back end's refusal is told and the page shows what is stored.
        await page.evaluate(() => window.__fake.failing.set("edit_speakers", "дикторы объединены по кругу"));
        await main.getByRole("button", { name: "Имена и объединение" }).click();
        await dialog.getByRole("button", { name: "Сохранить" }).click();
        await page.getByRole("status").getByText("дикторы объединены по кругу").waitFor();

        // One speaker: nothing to merge with, and the turn's menu offers only a new speaker.
        await page.getByRole("navigation").getByText("Монолог").click();
        await main.getByRole("button", { name: "Имена и объединение" }).click();
        assert.equal(await merge("Спикер 1").isDisabled(), true);
        await page.keyboard.press("Escape");
        await main.locator(".turn .who").first().click();
        assert.deepEqual(await texts(page.getByRole("menu").getByRole("menuitem")), ["Это новый спикер", "Имена и объединение"]);
        await page.getByRole("menuitem", { name: "Имена и объединение" }).click();
        await dialog.waitFor();
      }
    },
  },
  {
    name: "speakers dialog: a speaker's time in the whole seconds the player's clock shows, light and dark",
    async run({ open, shot, site }) {
      site.media.set("/data/audio/1.m4a", wav(7.5));
      const items = [
        { id: 1, title: "Короткая реплика", durationMs: 7500, speakers: { "0": "Анна" }, phrases: [
          { id: 10, start: 0, end: 7500, speaker: 0, text: "Добрый день, начинаем планёрку." },
        ] },
      ];
      for (const colorScheme of ["light", "dark"]) {
        const page = await open({ setup: seed, arg: items, colorScheme });
        const main = page.locator("main");
        await main.locator(".display").getByText("ВСЕГО 0:07").waitFor();
        await main.getByRole("button", { name: "Имена и объединение" }).click();
        const dialog = page.getByRole("dialog", { name: "Спикеры" });
        await dialog.waitFor();
        assert.deepEqual(await texts(dialog.locator(".spoken")), ["7 с"]);
        await page.waitForTimeout(200);
        await shot(page, `speakers-dialog-seconds-${colorScheme}`);
        await page.close();
      }
    },
  },
  {
    name: "speed: a transcript of 2,000 phrases opens and scrolls to its end without a task over 100 ms",
    async run({ open }) {
      const phrases = talk(2000, { every: 3, speakers: 4, length: 4000, gap: 500, base: 1000 });
      const items = [
        // With its stored waveform, as the back end keeps it once computed.
        { id: 1, title: "Совещание на весь день", durationMs: 2000 * 4500, speakers: { "0": "Анна", "2": "Олег" }, phrases, peaks: peaksOf(2000 * 4500) },
        { id: 2, title: "Заметка", durationMs: 5000, phrases: talk(1) },
      ];
      const measure = async () => {
        // Replies come in a task of their own, as the shell's do, not inside the click's.
        const setup = (fake, list) => {
          fake.latency = () => 1;
          fake.seed(list);
        };
        const page = await open({ before: watchLongTasks, setup, arg: items });
        const main = page.locator("main");
        await main.locator(".turn").first().waitFor();
        await page.waitForTimeout(300);
        await page.evaluate(() => (window.__long.length = 0));
        await page.getByRole("navigation").getByText("Совещание на весь день").click();
        await page.waitForFunction(() => document.querySelectorAll(".turn").length === 667);
        await page.mouse.move(700, 400);
        const scroller = main.locator(".scroller");
        for (let i = 0; i < 40; i++) {
          await page.mouse.wheel(0, 2000);
          await page.waitForTimeout(16);
        }
        await page.waitForFunction(() => {
          const el = document.querySelector(".scroller");
          return el.scrollTop + el.clientHeight >= el.scrollHeight - 2;
        });
        assert.ok(await main.getByText(phrases.at(-1).text).last().isVisible());
        assert.ok((await scroller.evaluate((el) => el.scrollTop)) > 40_000);
        await page.waitForTimeout(300);
        const worst = Math.max(0, ...(await page.evaluate(() => window.__long)));
        await page.close();
        return worst;
      };
      // A loaded machine can stall one run; a real fault stalls every run.
      const runs = [await measure()];
      if (runs[0] > 100) runs.push(await measure());
      assert.ok(Math.min(...runs) <= 100, `worst tasks of the runs: ${runs.map(Math.round).join(" ms, ")} ms`);
    },
  },
];
