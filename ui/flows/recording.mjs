// Flows of the recording screen on the in-memory back end: the test plays the recorder,
// sending its state, live text and device changes through the fake.
import assert from "node:assert/strict";

// Two devices; with a true argument the system has no default input.
function mics(fake, noDefault) {
  fake.mics = {
    default: noDefault ? null : "Встроенный микрофон",
    items: [
      { id: "builtin", name: "Встроенный микрофон" },
      { id: "usb", name: "USB-микрофон" },
    ],
  };
}

const lit = (meter) => meter.locator(".lit").count();
const called = (page, cmd) => page.evaluate((c) => window.__fake.called(c), cmd);
const tick = (page, patch) => page.evaluate((p) => window.__fake.tick(p), patch);
const options = (select) => select.locator("option").evaluateAll((os) => os.map((o) => [o.textContent.trim(), o.value]));
const shown = (select) => select.evaluate((s) => s.selectedOptions[0]?.textContent.trim());

export const recordingFlows = [
  {
    name: "recording: the timer, meters, pause by key and by Space (not in the select), live text placeholders, stop",
    async run({ open, shot }) {
      const page = await open({ setup: mics });
      await page.getByRole("main").getByRole("button", { name: "Записать", exact: true }).click();
      const main = page.getByRole("main");
      const timer = main.getByRole("timer");
      await main.getByText("Идёт запись").waitFor();
      const [args] = await called(page, "start_recording");
      assert.match(args.title, /^Запись \d+ [а-я]+, \d\d:\d\d$/);
      assert.deepEqual({ ...args, title: "" }, { title: "", model: "multi", microphone: null, call: false });
      // The screen holds the focus, so Space does not press the record key again.
      assert.equal(await page.evaluate(() => document.activeElement?.className), "recording");
      assert.equal(await timer.textContent(), "00:00");
      assert.ok(await main.getByRole("button", { name: /^Пауза/ }).isDisabled());
      await main.getByText("Модель загружается. Говорите, ничего не потеряется.").waitFor();
      assert.equal(await main.getByText("Остановите запись, и текст распознается целиком, со спикерами.").count(), 1);

      const meter = main.locator(".meter");
      assert.equal(await meter.count(), 1);
      await tick(page, { elapsedMs: 5_400, level: 0.5, live: "ready" });
      await main.getByText("Говорите, и текст появится здесь.").waitFor();
      assert.deepEqual([await timer.textContent(), await meter.locator("span").count(), await lit(meter)], ["00:05", 60, 30]);
      await tick(page, { elapsedMs: 599_999 });
      assert.equal(await timer.textContent(), "09:59");
      const size = () => timer.evaluate((el) => parseFloat(getComputedStyle(el).fontSize));
      const short = await size();
      await tick(page, { elapsedMs: 3_600_000, live: "off" });
      assert.equal(await timer.textContent(), "1:00:00");
      assert.ok((await size()) < short);
      await main.getByText("Текст на ходу недоступен. Запись распознается, когда вы её остановите.").waitFor();
      await tick(page, { warning: "loud" });
      await main.getByRole("alert").getByText("Слишком громко").waitFor();
      await shot(page, "recording");
      // In the smallest window the figure shrinks with its sheet and the keys stay in view.
      await page.setViewportSize({ width: 760, height: 520 });
      const fits = () => main.locator(".sheet").evaluate((el) => el.scrollWidth <= el.clientWidth);
      assert.ok(await fits());
      assert.ok((await main.getByRole("button", { name: /^Остановить/ }).boundingBox()).y < 520);
      await shot(page, "recording-small");
      await page.setViewportSize({ width: 1200, height: 800 });

      // Space pauses: the meter empties, the notice goes (no warning while paused).
      await page.keyboard.press("Space");
      await main.getByText("Пауза", { exact: true }).waitFor();
      assert.deepEqual((await called(page, "pause_recording")).at(-1), { paused: true });
      await main.getByRole("button", { name: /^Продолжить/ }).waitFor();
      assert.equal(await lit(meter), 0);
      assert.equal(await main.getByRole("alert").textContent(), "");
      await shot(page, "recording-paused");
      await main.getByRole("button", { name: /^Продолжить/ }).click();
      await main.getByText("Идёт запись").waitFor();
      assert.deepEqual((await called(page, "pause_recording")).at(-1), { paused: false });
      const pauses = (await called(page, "pause_recording")).length;
      await main.getByRole("combobox").focus();
      await page.keyboard.press("Space");
      await page.keyboard.press("Escape");
      await page.locator("body").focus();
      await page.evaluate(() => window.dispatchEvent(new KeyboardEvent("keydown", { key: " ", repeat: true })));
      await page.waitForTimeout(50);
      assert.equal((await called(page, "pause_recording")).length, pauses);

      // Committed phrases and the draft, the draft in the soft tone.
      await page.evaluate(() =>
        window.__fake.hear(
          [{ id: 100, start: 1000, end: 3000, speaker: null, text: "Начинаем запись." }],
          [{ start: 3200, end: 4000, speaker: null, text: "И сразу" }],
        ),
      );
      await main.getByText("Начинаем запись.").waitFor();
      assert.equal(await main.locator(".tentative").textContent(), "И сразу");
      // A long unbroken word, heard or still tentative, wraps inside the column.
      const word = "сверхдлинноесловобезединогопробела".repeat(8);
      const wide = (selector) => main.locator(selector).evaluate((el) => el.scrollWidth - el.clientWidth);
      await page.evaluate((w) => window.__fake.hear([{ id: 101, start: 3000, end: 3100, speaker: null, text: w }], [{ start: 3200, end: 4000, speaker: null, text: w }]), word);
      await main.locator(".tentative", { hasText: word }).waitFor();
      assert.equal(await wide(".live"), 0);
      assert.ok((await main.locator(".live .turn").last().boundingBox()).width <= 640);
      await shot(page, "recording-long-word");
      // An update of another recording changes nothing.
      await page.evaluate(() => window.__fake.emit("recording", { ...window.__fake.session.state, type: "state", id: 77, elapsedMs: 7_000 }));
      await page.waitForTimeout(50);
      assert.equal(await timer.textContent(), "1:00:00");

      await main.getByRole("button", { name: /^Остановить/ }).click();
      await main.getByRole("heading", { name: "Ждёт своей очереди" }).waitFor();
      assert.deepEqual(await called(page, "stop_recording"), [{ id: 1 }]);
      await main.getByText("Распознано во время записи").waitFor();
      assert.equal(await wide(".status"), 0);
    },
  },
  {
    name: "recording: a refused permission opens its dialog, sends no start, and Открыть настройки opens the matching pane",
    async run({ open, shot }) {
      const page = await open({ setup: (fake) => (fake.microphoneAllowed = false) });
      await page.getByRole("main").getByRole("button", { name: "Записать", exact: true }).click();
      const dialog = page.getByRole("dialog", { name: "Нет доступа к микрофону" });
      await dialog.getByText("Система не разрешает Orvel слушать микрофон.", { exact: false }).waitFor();
      await dialog.evaluate((el) => Promise.all(el.getAnimations().map((a) => a.finished)));
      await shot(page, "recording-denied");
      await dialog.getByRole("button", { name: "Открыть настройки" }).click();
      await dialog.waitFor({ state: "detached" });
      assert.equal((await called(page, "open_microphone_settings")).length, 1);
      assert.deepEqual(await called(page, "start_recording"), []);

      await page.evaluate(() => Object.assign(window.__fake, { microphoneAllowed: true, computerAllowed: false }));
      for (const [button, sent] of [["Закрыть", 0], ["Открыть настройки", 1]]) {
        await page.getByRole("main").getByRole("button", { name: "Записать звонок" }).click();
        const computer = page.getByRole("dialog", { name: "Нет доступа к звуку компьютера" });
        await computer.getByText("Без него собеседника в записи не будет.", { exact: false }).waitFor();
        await computer.getByRole("button", { name: button }).click();
        await computer.waitFor({ state: "detached" });
        assert.equal((await called(page, "open_computer_settings")).length, sent);
      }
      assert.deepEqual(await called(page, "start_recording"), []);
    },
  },
  {
    name: "recording: an unplugged microphone records from the system one, a switch takes effect only when it works, a lost device is told",
    async run({ open, shot }) {
      const page = await open({ setup: mics, storage: { microphone: "old" } });
      await page.getByRole("main").getByRole("button", { name: "Записать", exact: true }).click();
      await page.getByRole("status").getByText("Выбранный микрофон не подключён, запись идёт с системного").waitFor();
      assert.equal((await called(page, "start_recording"))[0].microphone, null);
      const main = page.getByRole("main");
      const select = main.getByRole("combobox");
      await main.getByText("Модель загружается.", { exact: false }).waitFor();
      assert.deepEqual(await options(select), [
        ["Как в системе: Встроенный микрофон", ""],
        ["Встроенный микрофон", "builtin"],
        ["USB-микрофон", "usb"],
        ["Не подключён", "old"],
      ]);
      assert.equal(await shown(select), "Не подключён");
      await tick(page, { level: 0.3 });
      await main.getByText("Сейчас звук идёт с «Встроенный микрофон».").waitFor();
      await tick(page, { warning: "quiet", heard: false });
      const alert = main.getByRole("alert");
      await alert.getByText("Вас почти не слышно").waitFor();
      assert.ok(await alert.locator(".notice.mild").isVisible());
      await shot(page, "recording-elsewhere");
      await tick(page, { warning: "missing", level: 0 });
      await alert.getByText("Микрофон отключился").waitFor();
      assert.equal(await main.getByText("Сейчас звук идёт с", { exact: false }).count(), 0);
      // Sound dropped because the computer fell behind.
      await tick(page, { warning: "overrun", level: 0.3 });
      await alert.getByText("Часть звука пропала").waitFor();
      assert.equal(await alert.locator(".notice.mild").count(), 0);
      await shot(page, "recording-overrun");

      // A switch that fails keeps the choice; one that works stores it.
      await page.evaluate(() => window.__fake.failing.set("switch_microphone", "выбранный микрофон не подключён"));
      await select.selectOption("usb");
      await page.getByRole("status").getByText("выбранный микрофон не подключён", { exact: true }).waitFor();
      assert.equal(await shown(select), "Не подключён");
      await page.evaluate(() => window.__fake.failing.clear());
      await select.selectOption("usb");
      await page.waitForFunction(() => localStorage.getItem("microphone") === "usb");
      assert.equal(await shown(select), "USB-микрофон");
      assert.equal((await options(select)).length, 3);
      await tick(page, { warning: null, microphone: "USB-микрофон" });
      await main.getByText("Вас почти не слышно").waitFor({ state: "detached" });
      assert.equal(await main.getByText("Сейчас звук идёт с", { exact: false }).count(), 0);

      // The device is lost and the recorder takes the system one: told, the choice kept.
      const lists = (await called(page, "microphones")).length;
      await page.evaluate(() => window.__fake.lose(null));
      await page.getByRole("status").getByText("Микрофон отключился, запись идёт с «Встроенный микрофон»").waitFor();
      await page.waitForFunction((n) => window.__fake.called("microphones").length > n, lists);
      assert.equal(await page.evaluate(() => localStorage.getItem("microphone")), "usb");
      await tick(page, {});
      await main.getByText("Сейчас звук идёт с «Встроенный микрофон».").waitFor();
    },
  },
  {
    name: "recording a call: two labelled meters, the other side's notices and the call's footnote, dark; no default device is said",
    async run({ open, shot }) {
      const page = await open({ setup: mics, colorScheme: "dark" });
      await page.getByRole("main").getByRole("button", { name: "Записать звонок" }).click();
      const main = page.getByRole("main");
      await main.getByText("Идёт запись").waitFor();
      assert.equal((await called(page, "start_recording"))[0].call, true);
      await page.evaluate(() =>
        window.__fake.tick({ live: "ready", level: 0.25, computer: { microphone: "Звук компьютера", level: 1, warning: "silent", heard: false } }),
      );
      assert.equal(await main.getByRole("progressbar", { name: "Вы" }).getAttribute("aria-valuenow"), "25");
      assert.equal(await main.getByRole("progressbar", { name: "Собеседник" }).getAttribute("aria-valuenow"), "100");
      assert.equal(await lit(main.getByRole("progressbar", { name: "Собеседник" })), 60);
      await main.getByText("Текст разговора появится здесь.").waitFor();
      await main.getByText("Собеседника пока не слышно").waitFor();
      await main.getByText("Предупредите собеседника, что записываете разговор.", { exact: false }).waitFor();
      await page.evaluate(() =>
        window.__fake.tick({ computer: { microphone: "Звук компьютера", level: 0, warning: "missing", heard: true } }),
      );
      await main.getByText("Звук компьютера пропал").waitFor();
      await shot(page, "recording-call");
      await page.keyboard.press("Space");
      await main.getByText("Пауза", { exact: true }).waitFor();
      assert.deepEqual([await lit(main.locator(".meter").first()), await lit(main.locator(".meter").last())], [0, 0]);

      const none = await open({ setup: mics, arg: true });
      await none.getByRole("main").getByRole("button", { name: "Записать", exact: true }).click();
      await none.getByRole("status").getByText("микрофон не найден: подключите его или выберите в настройках системы").waitFor();
      await none.evaluate(() => window.__fake.invoke("start_recording", { title: "Запись", model: "multi", microphone: "usb", call: false }));
      // The list selects the new item: a recording of no window of ours, shown without a state.
      await none.getByRole("timer").waitFor();
      assert.equal((await options(none.getByRole("main").getByRole("combobox")))[0][0], "Микрофон не найден");
    },
  },
  {
    name: "recording: a reload takes up the running recording with its stored phrases; a recording stopped by the back end tells why",
    async run({ open }) {
      const page = await open({
        setup: async (fake) => {
          fake.seed([{ id: 3, title: "Лекция", status: "done" }]);
          await fake.invoke("start_recording", { title: "Запись 1 мая, 10:00", model: "multi", microphone: null, call: false });
          fake.hear([{ id: 40, start: 0, end: 2000, speaker: null, text: "Сказано до перезагрузки." }]);
        },
      });
      const main = page.getByRole("main");
      await main.getByText("Сказано до перезагрузки.").waitFor();
      assert.equal(await main.getByRole("timer").textContent(), "00:00");
      await tick(page, { elapsedMs: 61_000 });
      assert.equal(await main.getByRole("timer").textContent(), "01:01");
      await page.getByRole("complementary").getByRole("button", { name: /^Идёт запись/ }).waitFor();

      await page.evaluate(() => {
        const fake = window.__fake;
        const id = fake.session.id;
        fake.session = null;
        fake.rows.delete(id);
        fake.emit("queue", { type: "changed", id });
        fake.emit("recording", { type: "stopped", id, error: "микрофон не передал звук, записывать было нечего" });
      });
      await page.getByRole("status").getByText("микрофон не передал звук, записывать было нечего").waitFor();
      await page.getByRole("complementary").getByRole("button", { name: /^Записать/ }).first().waitFor();
      await page.getByRole("navigation").getByText("Запись 1 мая, 10:00").waitFor({ state: "detached" });
      await main.getByRole("timer").waitFor({ state: "detached" });
    },
  },
  {
    name: "recording: with 5,000 phrases heard, 100 text updates redraw only the turns holding the draft; the text sticks to its end until scrolled up",
    async run({ open, shot }) {
      const page = await open({
        setup: async (fake) => {
          await fake.invoke("start_recording", { title: "Запись 1 мая, 10:00", model: "multi", microphone: null, call: false });
          fake.tick({ live: "ready" });
          const phrases = Array.from({ length: 5000 }, (_, i) => ({
            id: 1000 + i, start: i * 2000, end: i * 2000 + 1800, speaker: Math.floor(i / 5) % 2, text: `Фраза номер ${i + 1}.`,
          }));
          fake.hear(phrases);
        },
      });
      const main = page.getByRole("main");
      await main.getByText("Фраза номер 5000.").waitFor();
      const touched = await page.evaluate(async () => {
        const fake = window.__fake;
        const box = document.querySelector(".draft");
        const turns = () => [...box.querySelectorAll("article")];
        const seen = new Set();
        const observer = new MutationObserver((records) => {
          for (const r of records) {
            const at = r.target.nodeType === 1 ? r.target : r.target.parentElement;
            if (at === box) for (const n of [...r.addedNodes, ...r.removedNodes]) seen.add(n);
            else seen.add(at.closest("article"));
          }
        });
        observer.observe(box, { subtree: true, childList: true, characterData: true, attributes: true });
        const frame = () => new Promise(requestAnimationFrame);
        // The last turn (speaker 1) goes on in the draft, then the other speaker starts one.
        for (let k = 0; k < 100; k++) {
          const speaker = k < 60 ? 1 : 0;
          fake.hear([], [{ start: 10_000_000 + k * 10, end: 10_000_900 + k * 10, speaker, text: `черновик ${k}` }]);
          await frame();
        }
        observer.takeRecords();
        observer.disconnect();
        const all = turns();
        return { count: all.length, indices: [...seen].map((t) => all.indexOf(t)).sort((a, b) => a - b) };
      });
      assert.equal(touched.count, 1001);
      assert.deepEqual([...new Set(touched.indices)], [999, 1000]);

      const area = main.locator(".live");
      const atEnd = () => area.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight < 2);
      assert.ok(await atEnd());
      await area.hover();
      await page.mouse.wheel(0, -600);
      await page.waitForFunction(() => {
        const el = document.querySelector(".live");
        return el.scrollHeight - el.scrollTop - el.clientHeight > 300;
      });
      await page.evaluate(() => window.__fake.hear([{ id: 9000, start: 10_100_000, end: 10_101_000, speaker: 0, text: "Новая фраза." }]));
      await main.getByText("Новая фраза.").waitFor({ state: "attached" });
      assert.equal(await atEnd(), false);
      // Back at the end (the scroll event comes with the next frame), it follows again.
      await area.evaluate((el) => {
        el.scrollTop = el.scrollHeight;
        return new Promise((done) => el.addEventListener("scroll", done, { once: true }));
      });
      await page.evaluate(() => window.__fake.hear([{ id: 9001, start: 10_200_000, end: 10_201_000, speaker: 1, text: "Ещё одна." }]));
      await main.getByText("Ещё одна.").waitFor();
      assert.ok(await atEnd());
      await shot(page, "recording-live-text");
    },
  },
];
