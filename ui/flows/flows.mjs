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
      await shot(page, "library-hidden");
      await page.keyboard.press("Control+KeyF");
      const field = page.getByRole("searchbox", { name: "Искать в записях" });
      await field.waitFor();
      assert.ok(await field.evaluate((el) => el === document.activeElement));
      const dark = await open({ setup: library, colorScheme: "dark" });
      await dark.getByRole("navigation", { name: "Записи" }).waitFor();
      await dark.evaluate(() => window.__fake.progress(6, 0.57));
      await dark.getByText("57%").waitFor();
      await shot(dark, "library-dark");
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
