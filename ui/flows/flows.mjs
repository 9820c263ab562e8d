// Each flow opens the page on the in-memory back end (set up by `setup`, which runs in the
// page before it starts) and checks what a user would see.
import assert from "node:assert/strict";

const rgb = (page, selector, property) =>
  page.locator(selector).first().evaluate((el, p) => getComputedStyle(el)[p], property);

// A colour variable as the page resolves it.
const resolved = (page, variable) =>
  page.evaluate((v) => {
    const probe = document.createElement("i");
    probe.style.color = `var(${v})`;
    document.body.append(probe);
    const colour = getComputedStyle(probe).color;
    probe.remove();
    return colour;
  }, variable);

function library(fake) {
  const day = 24 * 3600 * 1000;
  const now = Date.now();
  fake.seed([
    { id: 1, title: "Лекция по истории", durationMs: 3_725_000, createdAt: now - 9 * day },
    { id: 2, title: "Интервью с Анной", durationMs: 1_865_000, createdAt: now - 3 * day, status: "failed", error: "не удалось запустить распознавание" },
    { id: 3, title: "Созвон с командой", durationMs: 2_460_000, createdAt: now - day },
    { id: 4, title: "Черновик подкаста", createdAt: now, status: "canceled" },
    { id: 5, title: "Голосовая заметка", createdAt: now, status: "queued" },
    { id: 6, title: "Запись 11 марта, 10:30", createdAt: now, status: "running" },
  ]);
  fake.current = { id: 6, progress: 0.29 };
}

// A library to search: five phrases of one meeting match, one item matches by its title.
function meetings(fake) {
  const day = 24 * 3600 * 1000;
  const now = Date.now();
  const said = [
    [0, "Добрый день, начинаем планёрку."],
    [1, "Сначала о главном: бюджет на следующий квартал."],
    [0, "Мы с отделом продаж долго спорили, но в итоге бюджет на рекламу сократили почти вдвое."],
    [1, "Понятно."],
    [0, "Бюджет на обучение оставили прежним."],
    [1, "А бюджет на оборудование?"],
    [0, "Его согласуем в пятницу, когда придут счета от поставщиков, и тогда бюджет станет ясен."],
  ];
  fake.seed([
    { id: 1, title: "Прогулка по парку", durationMs: 300_000, createdAt: now - 8 * day,
      phrases: [{ id: 100, start: 0, end: 4000, speaker: 0, text: "Хорошая погода сегодня." }] },
    { id: 2, title: "Бюджетный отчёт", durationMs: 600_000, createdAt: now - 2 * day, source: "/home/user/отчёт.m4a" },
    { id: 3, title: "Планёрка отдела", durationMs: 1_260_000, createdAt: now - 3600_000,
      speakers: { "0": "Анна" },
      phrases: said.map(([speaker, text], i) => ({ id: 300 + i, start: i * 61_000, end: i * 61_000 + 50_000, speaker, text })) },
    { id: 4, title: "Звонок поставщику", durationMs: 95_000, createdAt: now,
      phrases: [{ id: 400, start: 2000, end: 9000, speaker: null, text: "Алло, по поводу счетов." }] },
  ]);
}

// Every sidebar label shows whole, without an ellipsis.
const cutLabels = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll(".sidebar .text")].filter((t) => t.scrollWidth > t.clientWidth).map((t) => t.textContent),
  );

export const flows = [
  {
    name: "start screen in Russian, light and dark, fonts from the page's own files",
    async run({ open, shot, site }) {
      for (const colorScheme of ["light", "dark"]) {
        const page = await open({ colorScheme });
        await page.getByRole("heading", { name: "Запишите голос, звонок или перетащите файл" }).waitFor();
        for (const text of ["Записать звонок", "Выбрать файл", "Начать или остановить запись", "Настройки", "Русский и английский · с дикторами"]) {
          assert.ok(await page.getByText(text, { exact: true }).first().isVisible(), text);
        }
        assert.equal(await page.locator(".shortcuts li").count(), 7);
        const faces = await page.evaluate(() =>
          [...document.fonts].filter((f) => f.status === "loaded").map((f) => `${f.family} ${f.unicodeRange}`),
        );
        assert.ok(faces.some((f) => f.startsWith("Inter Tight Variable") && f.includes("U+400-45F")), faces.join());
        assert.ok(faces.some((f) => f.startsWith("Martian Mono Variable") && f.includes("U+400-45F")), faces.join());
        // The Latin and Cyrillic faces come with the page, before any text asks for them, and
        // each file is fetched once.
        const fetched = await page.evaluate(() =>
          performance.getEntriesByType("resource").filter((e) => e.name.endsWith(".woff2")).map((e) => [e.name.split("/").pop().replace(/-wght-normal-.*$/, ""), e.initiatorType]),
        );
        assert.deepEqual(fetched.filter(([, by]) => by === "link").map(([face]) => face).sort(), [
          "inter-tight-cyrillic", "inter-tight-latin", "martian-mono-cyrillic", "martian-mono-latin",
        ]);
        assert.equal(new Set(fetched.map(([face]) => face)).size, fetched.length, fetched.join());
        await shot(page, `start-${colorScheme}`);
        await page.close();
      }
      const fonts = site.requests.filter((r) => r.endsWith(".woff2"));
      assert.ok(fonts.some((r) => r.includes("inter-tight-cyrillic-wght")), fonts.join());
      assert.ok(site.requests.every((r) => r === "/" || r.startsWith("/assets/")), site.requests.join());
    },
  },
  {
    name: "an extended Cyrillic letter in a monospaced label uses the monospaced face",
    async run({ open, site }) {
      const page = await open();
      await page.evaluate(() => {
        const label = document.createElement("span");
        label.className = "label";
        label.textContent = "Ѣ Ґ";
        document.body.append(label);
      });
      await page.evaluate(() => document.fonts.ready);
      const face = await page.evaluate(() =>
        [...document.fonts].find((f) => f.family === "Martian Mono Variable" && f.unicodeRange.includes("U+460-52F"))?.status,
      );
      assert.equal(face, "loaded");
      assert.ok(site.requests.some((r) => r.includes("martian-mono-cyrillic-ext")));
    },
  },
  {
    name: "theme: stored choice beats the system, system follows a live change",
    async run({ open, shot }) {
      const light = await open({ colorScheme: "dark", storage: { theme: "light" } });
      assert.equal(await resolved(light, "--canvas"), "rgb(216, 216, 211)");
      assert.equal(await rgb(light, "html", "backgroundColor"), "rgb(216, 216, 211)");
      await light.close();

      const dark = await open({ colorScheme: "light", storage: { theme: "dark" } });
      assert.equal(await resolved(dark, "--canvas"), "rgb(24, 24, 23)");
      assert.equal(await dark.evaluate(() => window.__fake.theme), "dark");
      await dark.close();

      const system = await open({ colorScheme: "light", storage: { theme: "purple" } });
      assert.equal(await system.evaluate(() => document.documentElement.dataset.theme), "system");
      assert.equal(await system.evaluate(() => window.__fake.theme), null);
      assert.equal(await resolved(system, "--canvas"), "rgb(216, 216, 211)");
      await system.emulateMedia({ colorScheme: "dark" });
      assert.equal(await resolved(system, "--canvas"), "rgb(24, 24, 23)");
      await shot(system, "start-system-dark");
    },
  },
  {
    name: "settings: theme chosen in the dialog switches at once and asks the window for it",
    async run({ open, shot }) {
      const page = await open();
      await page.keyboard.press("Control+Comma");
      const dialog = page.getByRole("dialog", { name: "Настройки" });
      await dialog.waitFor();
      await dialog.getByText("Тёмное").click();
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
      assert.equal(await page.evaluate(() => localStorage.getItem("theme")), "dark");
      assert.equal(await page.evaluate(() => window.__fake.theme), "dark");
      assert.equal(await resolved(page, "--panel"), "rgb(34, 34, 32)");
      await page.waitForTimeout(200);
      await shot(page, "settings-dark");
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
    },
  },
  {
    name: "settings: every section, a long folder path cut at its start, a refused format snapping back, a microphone check",
    async run({ open, shot }) {
      for (const colorScheme of ["light", "dark"]) {
        const page = await open({
          colorScheme,
          setup: (fake) => {
            fake.folderPath = "/home/user/Документы/Очень длинная папка для проверки/Записи диктофона/Orvel/2026";
          },
        });
        await page.keyboard.press("Control+Comma");
        const dialog = page.getByRole("dialog", { name: "Настройки" });
        await dialog.waitFor();
        const headings = await dialog.locator("h2.label").allTextContents();
        assert.deepEqual(headings, ["Оформление", "Щелчки кнопок", "Микрофон", "Папка для записей", "Модель для новых записей", "Обновления"]);
        await dialog.getByText("Версия 0.2.0").waitFor();
        const path = dialog.locator(".path");
        assert.equal(await path.getAttribute("title"), "/home/user/Документы/Очень длинная папка для проверки/Записи диктофона/Orvel/2026");
        // Cut, with the end of the path against the right edge of its box.
        const cut = await path.evaluate((el) => {
          const box = el.getBoundingClientRect();
          const range = document.createRange();
          range.selectNodeContents(el.firstElementChild);
          const rects = [...range.getClientRects()];
          return { cut: el.scrollWidth > el.clientWidth, right: Math.round(box.right - rects.at(-1).right), overflow: getComputedStyle(el).textOverflow };
        });
        assert.deepEqual(cut, { cut: true, right: 0, overflow: "ellipsis" });
        assert.deepEqual(await dialog.getByRole("radio", { name: /Точная|Быстрая/ }).evaluateAll((r) => r.map((i) => i.checked)), [true, false]);
        await page.waitForTimeout(200);
        await shot(page, `settings-${colorScheme}`);
        if (colorScheme === "dark") break;

        await page.evaluate(() => window.__fake.failing.set("set_folder_format", "не удалось сохранить настройки"));
        const format = dialog.getByRole("combobox", { name: "Формат текста" });
        await format.selectOption("srt");
        await page.getByText("не удалось сохранить настройки").waitFor();
        assert.equal(await format.inputValue(), "txt");
        await page.evaluate(() => window.__fake.failing.clear());
        await format.selectOption("srt");
        await page.waitForFunction(() => window.__fake.folderFormat === "srt");
        assert.equal(await format.inputValue(), "srt");

        await dialog.getByRole("button", { name: "Проверить", exact: true }).click();
        await dialog.getByRole("button", { name: "Закончить" }).waitFor();
        await page.evaluate(() => window.__fake.emit("microphone", { microphone: "Встроенный микрофон", level: 0.4, warning: "quiet", heard: false }));
        await dialog.getByText("Вас почти не слышно").waitFor();
        await shot(page, "settings-microphone-quiet");
        await page.keyboard.press("Escape");
        await dialog.waitFor({ state: "detached" });
        assert.deepEqual(await page.evaluate(() => window.__fake.called("stop_microphone_check")), [{ number: 1 }]);
        await page.keyboard.press("Control+Comma");
        await dialog.getByRole("button", { name: "Проверить", exact: true }).waitFor();
      }
    },
  },
  {
    name: "models: sizes on the buttons, a download with its 30-segment meter, stop keeps the choice, the next one goes on",
    async run({ open, shot }) {
      const page = await open({
        setup: (fake) => {
          fake.installed.clear();
          fake.gate = () => new Promise((r) => (window.__step = r));
        },
      });
      await page.getByRole("heading", { name: "Скачайте модель распознавания" }).waitFor();
      const picker = page.getByRole("group", { name: "Модель распознавания" });
      await picker.getByRole("button", { name: "Скачать 936 МБ" }).waitFor();
      await picker.getByText("Быстрая").click();
      await picker.getByRole("button", { name: "Скачать 364 МБ" }).waitFor();
      assert.equal(await page.evaluate(() => localStorage.getItem("model")), "v4");
      await shot(page, "models-none");

      await picker.getByRole("button", { name: "Скачать 364 МБ" }).click();
      const bar = picker.getByRole("progressbar", { name: "Загрузка модели" });
      await bar.waitFor();
      await page.evaluate(() => window.__step());
      await picker.getByText("25%").waitFor();
      assert.equal(await bar.getAttribute("aria-valuenow"), "25");
      assert.equal(await bar.locator(".lit").count(), 7);
      assert.equal(await picker.getByRole("radio").evaluateAll((r) => r.every((i) => i.disabled)), true);
      await shot(page, "models-downloading");
      await picker.getByRole("button", { name: "Остановить" }).click();
      await page.evaluate(() => window.__step());
      await picker.getByRole("button", { name: "Скачать 364 МБ" }).waitFor();
      assert.equal(await page.evaluate(() => localStorage.getItem("model")), "v4");

      await page.evaluate(() => (window.__fake.gate = null));
      await picker.getByRole("button", { name: "Скачать 364 МБ" }).click();
      await page.getByRole("heading", { name: "Запишите голос, звонок или перетащите файл" }).waitFor();
      assert.deepEqual(await page.evaluate(() => window.__fake.called("download_model")), [{ model: "v4" }, { model: "v4" }]);

      // In the settings the other model needs only its own file now.
      await page.keyboard.press("Control+Comma");
      const settings = page.getByRole("dialog", { name: "Настройки" }).getByRole("group", { name: "Модель распознавания" });
      await settings.getByText("Точная").click();
      await settings.getByRole("button", { name: "Скачать 828 МБ" }).waitFor();
      await shot(page, "models-settings");
    },
  },
  {
    name: "models: the start screen's and the settings' pickers each keep the choice checked, whichever was used",
    async run({ open }) {
      const page = await open({ setup: (fake) => fake.installed.clear() });
      const start = page.getByRole("main").getByRole("group", { name: "Модель распознавания" });
      const checked = (picker) => picker.getByRole("radio").evaluateAll((r) => r.map((i) => i.checked));
      await start.getByRole("button", { name: "Скачать 936 МБ" }).waitFor();
      assert.deepEqual(await checked(start), [true, false]);

      await page.keyboard.press("Control+Comma");
      const dialog = page.getByRole("dialog", { name: "Настройки" });
      const settings = dialog.getByRole("group", { name: "Модель распознавания" });
      await settings.getByText("Быстрая").click();
      await settings.getByRole("button", { name: "Скачать 364 МБ" }).waitFor();
      assert.deepEqual(await checked(settings), [false, true]);
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      assert.deepEqual(await checked(start), [false, true]);
      await start.getByRole("button", { name: "Скачать 364 МБ" }).waitFor();

      // And back from the start screen: the settings open on the same choice.
      await start.getByText("Точная").click();
      await page.keyboard.press("Control+Comma");
      await settings.getByRole("button", { name: "Скачать 936 МБ" }).waitFor();
      assert.deepEqual(await checked(settings), [true, false]);
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      assert.deepEqual(await checked(start), [true, false]);
    },
  },
  {
    name: "models: a chosen and a free radio are plainly different, light and dark",
    async run({ open, shot }) {
      for (const colorScheme of ["light", "dark"]) {
        const page = await open({ colorScheme, setup: (fake) => fake.installed.clear() });
        const picker = page.getByRole("group", { name: "Модель распознавания" });
        await picker.getByRole("button", { name: "Скачать 936 МБ" }).waitFor();
        const looks = await picker.getByRole("radio").evaluateAll((radios) =>
          radios.map((r) => {
            const style = getComputedStyle(r);
            return { checked: r.checked, appearance: style.appearance, ring: style.borderTopColor, width: style.borderTopWidth, fill: style.backgroundColor };
          }),
        );
        const [chosen, free] = looks;
        assert.deepEqual([chosen.checked, free.checked], [true, false]);
        assert.equal(chosen.appearance, "none");
        assert.equal(chosen.ring, "rgb(255, 77, 18)");
        assert.equal(chosen.fill, "rgb(255, 255, 255)");
        // The free one is hollow: a thin soft ring around the control ground, nothing of the chosen's dot.
        assert.equal(free.ring, await resolved(page, "--soft"));
        assert.equal(free.fill, await resolved(page, "--raised"));
        assert.ok(parseFloat(free.width) < parseFloat(chosen.width));
        await shot(page, `models-radios-${colorScheme}`);
        await page.close();
      }
    },
  },
  {
    name: "updates: the quiet check finds a release, it waits while a job runs, then installs and restarts",
    async run({ open, shot }) {
      const page = await open({
        setup: (fake) => {
          fake.release = { version: "1.2.0", notes: "Быстрее распознаёт длинные записи.\nИсправлен экспорт в SRT." };
          fake.seed([{ id: 1, title: "Лекция", status: "running" }]);
          fake.current = { id: 1, progress: 0.3 };
        },
      });
      const button = page.getByRole("button", { name: "Обновить до 1.2.0" });
      await button.waitFor({ timeout: 6000 });
      assert.equal((await page.evaluate(() => window.__fake.called("check_update"))).length, 1);
      // The settings' own button closes them and opens the update.
      await page.keyboard.press("Control+Comma");
      const settings = page.getByRole("dialog", { name: "Настройки" });
      await settings.getByRole("button", { name: "Обновить до 1.2.0" }).click();
      const dialog = page.getByRole("dialog", { name: "Orvel 1.2.0" });
      await dialog.waitFor();
      await settings.waitFor({ state: "detached" });
      await page.waitForTimeout(200);
      await shot(page, "update-offered");
      // Hidden during the download, it goes on; reopened, the dialog shows where it is.
      await page.evaluate(() => (window.__fake.gate = () => new Promise((r) => (window.__step = r))));
      await dialog.getByRole("button", { name: "Обновить" }).click();
      await dialog.getByRole("button", { name: "Скачивается 0%" }).waitFor();
      await dialog.getByRole("button", { name: "Скрыть" }).click();
      await dialog.waitFor({ state: "detached" });
      await page.evaluate(() => window.__step());
      await button.click();
      await dialog.getByRole("button", { name: "Скачивается 50%" }).waitFor();
      await page.evaluate(() => {
        window.__fake.gate = null;
        window.__step();
      });
      await dialog.getByText("Обновление скачано. Его можно установить, когда закончится запись или распознавание.").waitFor();
      const install = dialog.getByRole("button", { name: "Установить и перезапустить" });
      assert.equal(await install.isDisabled(), true);
      await shot(page, "update-waiting");
      await page.evaluate(() => window.__fake.finish(1));
      await dialog.getByText("Обновление скачано и готово к установке.").waitFor();
      await install.click();
      // The held archive installs without a download, so no progress comes; the window then exits.
      await page.waitForFunction(() => window.__fake.installedVersion === "1.2.0");
      assert.equal(await dialog.getByRole("button", { name: "Скачивается 0%" }).isDisabled(), true);
      assert.equal(await dialog.getByRole("button", { name: "Скрыть" }).count(), 1);
      assert.equal((await page.evaluate(() => window.__fake.called("install_update"))).length, 2);

      // Checks switched off: nothing is asked until the user asks.
      const manual = await open({ storage: { updates: "off" } });
      await manual.keyboard.press("Control+Comma");
      await manual.getByRole("dialog", { name: "Настройки" }).getByRole("button", { name: "Проверить сейчас" }).click();
      await manual.getByText("Установлена последняя версия").waitFor();
      await manual.waitForTimeout(4200);
      assert.equal((await manual.evaluate(() => window.__fake.called("check_update"))).length, 1);
      await shot(manual, "update-latest");
    },
  },
  {
    name: "reduced motion: dialogs and toasts appear without animation",
    async run({ open }) {
      const page = await open({ reducedMotion: "reduce" });
      await page.keyboard.press("Control+Comma");
      const panel = page.getByRole("dialog", { name: "Настройки" });
      await panel.waitFor();
      assert.equal(await panel.evaluate((el) => getComputedStyle(el).animationName), "none");
      const moving = await open();
      await moving.keyboard.press("Control+Comma");
      const animated = moving.getByRole("dialog", { name: "Настройки" });
      await animated.waitFor();
      assert.notEqual(await animated.evaluate((el) => getComputedStyle(el).animationName), "none");
    },
  },
  {
    name: "library: sidebar with day groups and every job state, hidden and shown with Ctrl+B",
    async run({ open, shot }) {
      const page = await open({ setup: library });
      await page.getByRole("navigation", { name: "Записи" }).waitFor();
      for (const text of ["Сегодня", "Вчера", "На этой неделе", "Раньше", "29%", "ждёт", "1:02:05"]) {
        assert.ok(await page.getByText(text, { exact: true }).first().isVisible(), text);
      }
      assert.equal(await page.locator("[aria-current=true] .title").textContent(), "Запись 11 марта, 10:30");
      assert.deepEqual(await cutLabels(page), []);
      await shot(page, "library-light");
      await page.keyboard.press("Control+KeyB");
      await page.getByRole("navigation", { name: "Записи" }).waitFor({ state: "detached" });
      await page.mouse.move(600, 400);
      assert.equal(await page.evaluate(() => localStorage.getItem("sidebar")), "hidden");
      await page.getByRole("button", { name: "Показать список" }).hover();
      const tip = page.getByRole("tooltip", { name: "Показать список" });
      await tip.waitFor();
      assert.equal((await tip.textContent()).replace(/\s+/g, " ").trim(), "Показать список CtrlB");
      await shot(page, "library-hidden-tooltip");
      await page.getByRole("button", { name: "Показать список" }).waitFor();
      // The window's own buttons sit over the corner, 18 to 70 px from the left.
      assert.ok((await page.getByRole("button", { name: "Показать список" }).boundingBox()).x >= 88);
      await shot(page, "library-hidden");
      await page.keyboard.press("Control+KeyF");
      const field = page.getByRole("searchbox", { name: "Искать в записях" });
      await field.waitFor();
      assert.ok(await field.evaluate((el) => el === document.activeElement));
      const dark = await open({ setup: library, colorScheme: "dark" });
      await dark.getByRole("navigation", { name: "Записи" }).waitFor();
      await dark.evaluate(() => window.__fake.progress(6, 0.57));
      await dark.getByRole("navigation", { name: "Записи" }).getByText("57%").waitFor();
      await shot(dark, "library-dark");
    },
  },
  {
    name: "search: hits under their items, excerpts, more, a hit opens its phrase, Enter jumps, nothing found",
    async run({ open, shot }) {
      for (const colorScheme of ["light", "dark"]) {
        const page = await open({ setup: meetings, colorScheme });
        const field = page.getByRole("searchbox", { name: "Искать в записях" });
        await field.fill("бюджет");
        const list = page.getByRole("navigation", { name: "Записи" });
        await list.getByText("ещё 2", { exact: true }).waitFor();
        assert.deepEqual(await list.locator(".row .title").allTextContents(), ["Планёрка отдела", "Бюджетный отчёт"]);
        const hits = list.locator(".hit");
        assert.deepEqual(await hits.locator(".time").allTextContents(), ["1:01", "2:02", "4:04"]);
        // The third phrase's match lies far in; its excerpt starts at a word after "…".
        assert.equal(await hits.nth(1).locator(".excerpt").textContent(), "…спорили, но в итоге бюджет на рекламу сократили почти вдвое.");
        assert.equal(await hits.nth(0).locator("mark").textContent(), "бюджет");
        assert.equal(await page.evaluate(() => window.__fake.called("search").length), 1);
        await page.waitForTimeout(150);
        await shot(page, `search-${colorScheme}`);
        if (colorScheme === "dark") break;

        await hits.nth(1).click();
        const target = page.locator(".target");
        await target.waitFor();
        assert.equal(await target.getAttribute("data-phrase"), "302");
        assert.equal(await page.locator("[aria-current=true] .title").textContent(), "Планёрка отдела");
        await shot(page, "search-hit-opened");

        // A title-only match just opens; Enter with no hits in the open item jumps to the first that has some.
        await list.getByText("Бюджетный отчёт").click();
        assert.equal(await page.locator("[aria-current=true] .title").textContent(), "Бюджетный отчёт");
        await field.press("Enter");
        await page.locator("[aria-current=true] .title", { hasText: "Планёрка отдела" }).waitFor();
        assert.equal(await target.getAttribute("data-phrase"), "301");

        // A rename while the search is active refreshes the results at once.
        const asked = await page.evaluate(() => window.__fake.called("search").length);
        await page.evaluate(async () => {
          await window.__fake.invoke("rename", { id: 1, title: "Бюджет семьи" });
          window.__fake.emit("queue", { type: "changed", id: 1 });
        });
        await list.getByText("Бюджет семьи").waitFor();
        assert.equal(await page.evaluate(() => window.__fake.called("search").length), asked + 1);

        await field.fill("квитанция");
        await list.getByText("Ничего не нашлось").waitFor();
        await shot(page, "search-nothing");
        await field.press("Escape");
        await list.locator(".row").nth(3).waitFor();
        assert.equal(await list.getByText("Ничего не нашлось").count(), 0);
        assert.equal(await field.inputValue(), "");
      }
    },
  },
  {
    name: "job status: every state in words, progress without asking, stop and start again",
    async run({ open, shot }) {
      const page = await open({ setup: library });
      const list = page.getByRole("navigation", { name: "Записи" });
      const pane = page.locator("main");
      const states = [
        ["Голосовая заметка", "Ждёт своей очереди", "Стоп", "00", "Остановить", "queued"],
        ["Запись 11 марта, 10:30", "Распознаётся", "Обработка", "29", "Остановить", "running"],
        ["Интервью с Анной", "Не удалось распознать", "Стоп", "00", "Распознать заново", "failed"],
        ["Черновик подкаста", "Распознавание остановлено", "Стоп", "00", "Распознать заново", "canceled"],
      ];
      for (const [title, heading, right, figure, button, status] of states) {
        await list.getByText(title, { exact: true }).click();
        await pane.getByRole("heading", { name: heading }).waitFor();
        assert.equal(await pane.locator(".top .label").nth(1).textContent(), right);
        assert.equal(await pane.locator(".number").textContent(), figure);
        assert.ok(await pane.getByRole("button", { name: button }).isVisible(), button);
        assert.equal(await pane.getByRole("progressbar", { name: "Готовность" }).count(), status === "running" ? 1 : 0);
        await shot(page, `job-${status}`);
      }
      assert.equal(await pane.locator(".error").count(), 0);
      await list.getByText("Интервью с Анной", { exact: true }).click();
      assert.equal(await pane.locator(".error").textContent(), "не удалось запустить распознавание");

      await list.getByText("Запись 11 марта, 10:30", { exact: true }).click();
      const asked = await page.evaluate(() => window.__fake.calls.length);
      await page.evaluate(() => window.__fake.progress(6, 0.42));
      await list.getByText("42%", { exact: true }).waitFor();
      assert.equal(await pane.locator(".number").textContent(), "42");
      assert.equal(await pane.getByRole("progressbar").getAttribute("aria-valuenow"), "42");
      assert.equal(await pane.locator(".meter .lit").count(), 16);
      assert.equal(await page.evaluate(() => window.__fake.calls.length), asked);
      await page.evaluate(() => window.__fake.progress(6, 0.57));
      await list.getByText("57%", { exact: true }).waitFor();
      await shot(page, "job-running-57");

      await pane.getByRole("button", { name: "Остановить" }).click();
      await pane.getByRole("heading", { name: "Распознавание остановлено" }).waitFor();
      assert.deepEqual(await page.evaluate(() => window.__fake.called("cancel")), [{ id: 6 }]);
      await pane.getByRole("button", { name: "Распознать заново" }).click();
      await pane.getByRole("heading", { name: "Ждёт своей очереди" }).waitFor();
      assert.equal(await list.locator("[aria-current=true] .mark").textContent(), "ждёт");

      // A long error shows whole, wrapped, and can be selected.
      const long = await open({
        colorScheme: "dark",
        setup: (fake) =>
          fake.seed([{ id: 9, title: "Лекция", status: "failed", error: "распознавание: модель не загрузилась: /home/user/.local/share/orvel/models/gigaam-multi-ml2.gguf: файл повреждён (ожидалось 827548800 байт, прочитано 413774400)" }]),
      });
      const error = long.locator("main .error");
      await error.waitFor();
      assert.equal(await error.evaluate((el) => el.scrollWidth <= el.clientWidth && getComputedStyle(el).userSelect), "text");
      await error.dblclick();
      assert.ok((await long.evaluate(() => String(getSelection()))).length > 0);
      await long.mouse.click(900, 120);
      await shot(long, "job-failed-dark");
    },
  },
  {
    name: "delete: the confirmation says what is lost, Отмена keeps it, Удалить removes and selects the newest left",
    async run({ open, shot }) {
      const setup = (fake) => {
        fake.seed([
          { id: 1, title: "Старая лекция", source: "/home/user/лекция.mp3", durationMs: 60_000 },
          { id: 2, title: "Интервью", source: "/home/user/интервью.m4a", durationMs: 60_000 },
          { id: 3, title: "Созвон с командой", durationMs: 60_000, files: { audio: null, text: "/home/user/Музыка/Orvel/Созвон с командой.txt" } },
        ]);
        fake.disk.add("/home/user/интервью.m4a");
      };
      for (const colorScheme of ["light", "dark"]) {
        const page = await open({ setup, colorScheme });
        const list = page.getByRole("navigation", { name: "Записи" });
        await page.getByRole("button", { name: "Ещё" }).click();
        await page.getByRole("menuitem", { name: "Удалить запись" }).waitFor();
        await shot(page, `delete-menu-${colorScheme}`);
        await page.getByRole("menuitem", { name: "Удалить запись" }).click();
        const dialog = page.getByRole("dialog", { name: "Удалить запись?" });
        await dialog.waitFor();
        assert.equal(await dialog.locator("p").textContent(), "Звук «Созвон с командой» удалится навсегда: в папке записей остался только текст.");
        await page.waitForTimeout(200);
        await shot(page, `delete-${colorScheme}`);
        if (colorScheme === "dark") break;
        await dialog.getByRole("button", { name: "Отмена" }).click();
        await dialog.waitFor({ state: "detached" });
        assert.deepEqual(await page.evaluate(() => window.__fake.called("remove")), []);

        // The item is read afresh: the audio copy that came back in the meantime changes the wording.
        await page.evaluate(() => (window.__fake.rows.get(3).files.audio = "/home/user/Музыка/Orvel/Созвон с командой.m4a"));
        await page.getByRole("button", { name: "Ещё" }).click();
        await page.getByRole("menuitem", { name: "Удалить запись" }).click();
        await dialog.getByText("«Созвон с командой» исчезнет из программы вместе со звуком и текстом. Файлы в папке записей останутся.").waitFor();
        await dialog.getByRole("button", { name: "Удалить" }).click();
        await list.getByText("Созвон с командой").waitFor({ state: "detached" });
        assert.deepEqual(await page.evaluate(() => window.__fake.called("remove")), [{ id: 3 }]);
        assert.equal(await page.locator("[aria-current=true] .title").textContent(), "Интервью");

        await page.getByRole("button", { name: "Ещё" }).click();
        await page.getByRole("menuitem", { name: "Удалить расшифровку" }).click();
        await page.getByRole("dialog", { name: "Удалить расшифровку?" }).getByText("«Интервью» удалится вместе с правками. Исходный файл останется на месте.").waitFor();
        await page.keyboard.press("Escape");
        await list.getByText("Старая лекция").click();
        await page.getByRole("button", { name: "Ещё" }).click();
        await page.getByRole("menuitem", { name: "Удалить расшифровку" }).click();
        await page.getByText("Исходного файла на прежнем месте нет, поэтому копия звука в программе может быть последней.", { exact: false }).waitFor();
        await page.keyboard.press("Escape");

        // When the item is gone by the time it is read again, no dialog opens.
        await page.evaluate(() => window.__fake.rows.delete(1));
        await page.getByRole("button", { name: "Ещё" }).click();
        await page.getByRole("menuitem", { name: "Удалить расшифровку" }).click();
        await page.waitForTimeout(100);
        assert.equal(await page.getByRole("dialog").count(), 0);
      }
    },
  },
  {
    name: "drop: overlay only while a ready model can take the files; the first new item opens",
    async run({ open, shot }) {
      const page = await open({
        setup: (fake) => {
          fake.disk.add("/home/user/Звонок.m4a");
          fake.disk.add("/home/user/Лекция.mp3");
        },
      });
      await page.getByText("Выбрать файл").waitFor();
      await page.evaluate(() => window.__fake.emit("shell:drag", { type: "enter", paths: ["/home/user/Звонок.m4a"] }));
      const overlay = page.getByText("Отпустите, чтобы распознать");
      await overlay.waitFor();
      await shot(page, "drop-overlay");
      await page.evaluate(() =>
        window.__fake.emit("shell:drag", { type: "drop", paths: ["/home/user/Звонок.m4a", "/home/user/Лекция.mp3"] }),
      );
      await overlay.waitFor({ state: "detached" });
      await page.getByRole("navigation", { name: "Записи" }).waitFor();
      assert.equal(await page.locator("[aria-current=true] .title").textContent(), "Звонок");
      assert.deepEqual(await page.evaluate(() => window.__fake.called("add")), [
        { paths: ["/home/user/Звонок.m4a", "/home/user/Лекция.mp3"], model: "multi" },
      ]);

      const missing = await open({ setup: (fake) => fake.installed.clear() });
      await missing.getByRole("heading", { name: "Скачайте модель распознавания" }).waitFor();
      await shot(missing, "start-no-model");
      await missing.evaluate(() => {
        window.__fake.emit("shell:drag", { type: "enter", paths: ["/x.wav"] });
        window.__fake.emit("shell:drag", { type: "drop", paths: ["/x.wav"] });
      });
      await missing.waitForTimeout(100);
      assert.equal(await missing.getByText("Отпустите, чтобы распознать").count(), 0);
      assert.deepEqual(await missing.evaluate(() => window.__fake.called("add")), []);
    },
  },
  {
    name: "import: the new item takes the keyboard, so Space opens no second file dialog, from the button or a drop",
    async run({ open }) {
      const page = await open({
        setup: (fake) => {
          fake.seed([{ id: 1, title: "Заметка", durationMs: 60_000, createdAt: Date.now() - 3600_000 }]);
          for (const path of ["/home/user/Звонок.m4a", "/home/user/Лекция.mp3"]) fake.disk.add(path);
          fake.picked = ["/home/user/Звонок.m4a"];
        },
      });
      const list = page.getByRole("navigation", { name: "Записи" });
      await list.waitFor();
      const add = page.getByRole("button", { name: /^Добавить файл/ });
      await add.focus();
      await page.keyboard.press("Space");
      await page.getByRole("main").getByRole("heading", { name: "Ждёт своей очереди" }).waitFor();
      assert.equal(await page.locator("[aria-current=true] .title").textContent(), "Звонок");
      assert.equal(await page.evaluate(() => document.activeElement?.tagName), "MAIN");
      await page.keyboard.press("Space");
      await page.waitForTimeout(100);
      assert.equal((await page.evaluate(() => window.__fake.called("pick"))).length, 1);

      // A dropped file moves the keyboard off the button in the same way.
      await add.focus();
      await page.evaluate(() => window.__fake.emit("shell:drag", { type: "drop", paths: ["/home/user/Лекция.mp3"] }));
      await list.locator("[aria-current=true] .title", { hasText: "Лекция" }).waitFor();
      await page.waitForFunction(() => document.activeElement?.tagName === "MAIN");
      await page.keyboard.press("Space");
      await page.waitForTimeout(100);
      assert.equal((await page.evaluate(() => window.__fake.called("pick"))).length, 1);

      // A cancelled dialog leaves the keyboard where it was.
      await page.evaluate(() => (window.__fake.picked = []));
      await add.focus();
      await page.keyboard.press("Space");
      await page.waitForFunction(() => window.__fake.called("pick").length === 2);
      assert.match(await page.evaluate(() => document.activeElement?.textContent ?? ""), /Добавить файл/);
    },
  },
  {
    name: "toasts: a dropped folder fails as a sticky error that Закрыть removes; a plain one goes by itself",
    async run({ open, shot }) {
      const page = await open();
      await page.getByText("Выбрать файл").waitFor();
      await page.evaluate(() => window.__fake.emit("shell:drag", { type: "drop", paths: ["/home/user/Музыка"] }));
      const error = page.getByRole("status").getByText("/home/user/Музыка — не файл");
      await error.waitFor();
      await page.waitForTimeout(300);
      await shot(page, "toast-error");
      assert.equal(await rgb(page, ".toast", "backgroundColor"), "rgb(255, 77, 18)");
      await page.getByRole("button", { name: "Закрыть" }).click();
      await error.waitFor({ state: "detached" });

      const plain = await open({ storage: { microphone: "usb-gone" } });
      await plain.getByText("Выбрать файл").waitFor();
      await plain.keyboard.press("Control+KeyR");
      const toast = plain.getByText("Выбранный микрофон не подключён, запись идёт с системного");
      await toast.waitFor();
      assert.equal(await plain.getByRole("button", { name: "Закрыть" }).count(), 0);
      assert.equal((await plain.evaluate(() => window.__fake.called("start_recording")))[0].microphone, null);
      const shown = Date.now();
      await toast.waitFor({ state: "detached", timeout: 4000 });
      const gone = Date.now() - shown;
      assert.ok(gone > 2000 && gone < 3200, `gone after ${gone} ms`);
    },
  },
  {
    name: "start screen without a model: its text keeps its distance from the picker, light and dark",
    async run({ open, shot }) {
      for (const colorScheme of ["light", "dark"]) {
        const page = await open({ colorScheme, setup: (fake) => fake.installed.clear() });
        await page.getByRole("heading", { name: "Скачайте модель распознавания" }).waitFor();
        const gap = await page.evaluate(() => {
          const text = document.querySelector(".poster .text").getBoundingClientRect();
          const picker = document.querySelector(".poster fieldset").getBoundingClientRect();
          return Math.round(picker.top - text.bottom);
        });
        assert.equal(gap, 24);
        await shot(page, `start-no-model-${colorScheme}`);
        await page.close();
      }
    },
  },
  {
    name: "toasts: a long Russian cause breaks between words, a word longer than the line inside itself, light and dark",
    async run({ open, shot }) {
      const cause = "не удалось скачать модель: в этой сборке нет контрольной суммы файла gigaam-multilingual-v2-e2e-rnnt-Q8_0.gguf, поэтому загрузка не началась";
      const path = `/home/user/Музыка/${"Расшифровка".repeat(9)}.m4a`;
      // The words (runs between blanks and hyphens, where a line may end) that run over two lines.
      const broken = (locator) =>
        locator.evaluate((el) => {
          const node = el.firstChild;
          const out = [];
          for (const word of node.textContent.matchAll(/[^\s-]+/g)) {
            const range = document.createRange();
            range.setStart(node, word.index);
            range.setEnd(node, word.index + word[0].length);
            if (new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size > 1) out.push(word[0]);
          }
          return out;
        });
      for (const colorScheme of ["light", "dark"]) {
        const page = await open({ colorScheme, setup: (fake, text) => (fake.installed.clear(), fake.failing.set("download_model", text)), arg: cause });
        await page.getByRole("button", { name: "Скачать 936 МБ" }).click();
        const toast = page.getByRole("status").locator(".text");
        await toast.getByText(cause).waitFor();
        await page.waitForTimeout(200);
        await shot(page, `toast-long-cause-${colorScheme}`);
        assert.ok((await toast.boundingBox()).height > 30, "the cause takes more than one line");
        assert.deepEqual(await broken(toast), []);
        if (colorScheme === "dark") break;
        const refused = `не удалось сохранить ${path}: нет доступа`;
        await page.evaluate((text) => window.__fake.failing.set("download_model", text), refused);
        await page.getByRole("button", { name: "Скачать 936 МБ" }).click();
        await toast.getByText(refused).waitFor();
        // The toast it replaced is gone.
        await page.waitForFunction(() => document.querySelectorAll(".toast").length === 1);
        assert.deepEqual(await broken(toast), [`${path}:`]);
        assert.ok((await toast.boundingBox()).width <= 520);
        await page.close();
      }
    },
  },
  {
    name: "shortcuts: Ctrl+R held down starts one recording and Ctrl+O without a model is swallowed",
    async run({ open }) {
      const page = await open();
      await page.getByText("Выбрать файл").waitFor();
      await page.keyboard.down("Control");
      for (let i = 0; i < 4; i++) await page.keyboard.down("KeyR");
      await page.keyboard.up("KeyR");
      await page.keyboard.up("Control");
      await page.getByText("Идёт запись").first().waitFor();
      assert.equal((await page.evaluate(() => window.__fake.called("start_recording"))).length, 1);
      await page.keyboard.press("Control+KeyR");
      await page.waitForFunction(() => window.__fake.called("stop_recording").length === 1);

      const none = await open({ setup: (fake) => fake.installed.clear() });
      await none.getByRole("heading", { name: "Скачайте модель распознавания" }).waitFor();
      const prevented = await none.evaluate(() => {
        const event = new KeyboardEvent("keydown", { code: "KeyO", key: "щ", ctrlKey: true, cancelable: true });
        window.dispatchEvent(event);
        return event.defaultPrevented;
      });
      assert.equal(prevented, true);
      await none.waitForTimeout(50);
      assert.deepEqual(await none.evaluate(() => window.__fake.called("pick")), []);
    },
  },
];
