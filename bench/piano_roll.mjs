// Piano roll speed in the real window: a finished job whose track lasts five minutes and holds 10,000
// notes, shown in a roll 1,000 CSS pixels wide.
//
//   node bench/piano_roll.mjs [--scale 1|2] [--rounds N] [--seconds S] [--compositing]
//
// Measures, at the given device pixel ratio (GDK_SCALE):
//   full_redraw_ms   a redraw after the colours changed, so the whole picture is painted again (the
//                    notes, rows and grid, then the playhead)
//   frame_redraw_ms  a redraw when only the playhead moved, as on every display frame while playing
//   playing_fps      display frames per second while the track plays, and how many of them redrew the
//                    roll; long_frames counts gaps over 25 ms
//   same_picture     the canvas after playhead-only updates equals a full repaint (exit 1 if not)
// Each redraw is timed from the player's time update to the roll's canvas showing the new playhead,
// the page's own reaction included. Ends with one JSON line of medians.
//
// The window renders as it does for its users, without accelerated compositing: the application turns
// it off unless it is automated, and this window is automated, so the benchmark turns it off itself.
// --compositing keeps it on instead. On a machine without a GPU the compositor runs on a software GL,
// and there any change of the page from one frame to the next (a moved element, a changed text, a
// canvas pixel) costs tens of milliseconds; comparing the two tells the roll's own cost from the
// compositor's.
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { SOURCE_DIR, launch } from '../tests/e2e/harness.mjs';
import { flag, median, option } from './cli.mjs';

const SCALE = Number(option('--scale', 1));
const COMPOSITING = flag('--compositing');
const ROUNDS = Number(option('--rounds', 40));
const PLAY_SECONDS = Number(option('--seconds', 5));
const ROLL_WIDTH = 1000;
const NOTES = 10000;
const TRACK_SECONDS = 300;

const fixtures = fs.mkdtempSync('/tmp/brellin-roll-bench-');
const song = path.join(fixtures, 'melody.wav');
execFileSync('/usr/bin/python3', [path.join(SOURCE_DIR, 'tests/fixtures/render_notes.py'), 'melody', song, song + '.ref']);

const app = await launch({
  size: SCALE === 2 ? '3200x2400x24' : '1600x1200x24',
  env: {
    BRELLIN_AUTODROP: `midi:${song}`,
    GDK_SCALE: String(SCALE),
    ...(COMPOSITING ? {} : { WEBKIT_DISABLE_COMPOSITING_MODE: '1', GDK_GL: 'disable' }),
  },
  prepare: async (a) => {
    fs.mkdirSync(a.dataDir, { recursive: true });
    fs.writeFileSync(path.join(a.dataDir, 'settings.json'), JSON.stringify({ splitMode: 'song' }));
    fs.writeFileSync(path.join(a.dataDir, 'onboarded'), '');
  },
});

try {
  await app.waitFor(() => app.execute(() => document.querySelector('[data-job="1"] .job-status')?.textContent === 'done'), {
    timeoutMs: 120000,
    what: 'the first job',
  });

  // The five-minute track: its audio in the job folder (inside the media scope), its notes made up
  // in the page, and the job's result replaced through the page's own event channel.
  const audio = path.join(app.outputDir, 'job-1', 'five minutes.ogg');
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', `sine=frequency=220:duration=${TRACK_SECONDS}`, '-ac', '1', audio]);
  await app.execute(
    (audioPath, count, seconds) => {
      let seed = 12345;
      const rnd = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
      const notes = [];
      for (let i = 0; i < count; i++) {
        const start = rnd() * seconds;
        notes.push({ start, end: start + 0.05 + rnd() * 0.9, pitch: 28 + Math.floor(rnd() * 64), amplitude: rnd() });
      }
      const track = { name: 'notes', notes, audioPath, midiPath: null };
      const result = { midiPath: audioPath, xmlPath: null, tracks: [track], tempo: 120, key: 'C major', duration: seconds, stems: false };
      window.__BRELLIN__.emit('amt:result', { id: 1, ok: true, cancelled: false, result, error: null });
    },
    audio,
    NOTES,
    TRACK_SECONDS,
  );

  // Widen the window until the roll is 1,000 CSS pixels wide.
  const rollWidth = () => app.execute(() => document.querySelector('[data-job="1"] .roll canvas')?.getBoundingClientRect().width ?? 0);
  await app.waitFor(async () => (await rollWidth()) > 0, { what: 'the roll' });
  let width = 1020;
  for (let i = 0; i < 6; i++) {
    const now = await rollWidth();
    if (Math.abs(now - ROLL_WIDTH) < 0.5) break;
    width += ROLL_WIDTH - now;
    await app.setWindowRect({ width: Math.round(width), height: 720 });
    await app.executeAsync(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  }
  const roll = await app.execute(() => {
    const c = document.querySelector('[data-job="1"] .roll canvas');
    return { css: c.getBoundingClientRect().width, backing: [c.width, c.height], ratio: window.devicePixelRatio };
  });
  if (Math.abs(roll.css - ROLL_WIDTH) >= 0.5) throw new Error(`the roll is ${roll.css} px wide, not ${ROLL_WIDTH}`);
  await app.waitFor(() => app.execute(() => document.querySelector('[data-job="1"] audio').readyState >= 1), {
    what: 'the track to load',
  });

  // The page-side tools of the measurements below. `report(t)` tells the page the player is at t, as
  // the element's time updates do; while `fakeClock` is on, the element's clock is stood in for, as a
  // real seek would bring time updates of its own.
  await app.execute(() => {
    const audio = document.querySelector('[data-job="1"] audio');
    const canvas = document.querySelector('[data-job="1"] .roll canvas');
    let now = 0;
    window.__rollBench = {
      audio,
      canvas,
      ctx: canvas.getContext('2d'),
      root: document.documentElement.style,
      fakeClock(on) {
        if (on) Object.defineProperty(audio, 'currentTime', { configurable: true, get: () => now });
        else delete audio.currentTime;
      },
      report(t) {
        now = t;
        audio.dispatchEvent(new Event('timeupdate'));
      },
    };
  });

  // One redraw: report a new time and wait (microtasks only) until the roll has copied its picture and
  // drawn the playhead, then make the canvas finish every pending drawing operation.
  const timeRedraws = (rounds, repaintAll) =>
    app.executeAsync(
      async (rounds, repaintAll, seconds) => {
        const { ctx, root, fakeClock, report } = window.__rollBench;
        let paints = 0;
        const drawImage = ctx.drawImage;
        ctx.drawImage = function (...a) {
          paints++;
          return drawImage.apply(this, a);
        };
        fakeClock(true);
        const times = [];
        try {
          for (let i = 0; i < rounds; i++) {
            if (repaintAll) root.setProperty('--accent-bright', i % 2 ? '#9b7ff0' : '#9b7ff1');
            const before = paints;
            const start = performance.now();
            report(10 + (i * (seconds - 20)) / rounds);
            for (let waited = 0; paints === before; waited++) {
              if (waited > 1000) throw new Error('the roll did not redraw');
              await Promise.resolve();
            }
            ctx.getImageData(0, 0, 1, 1);
            times.push(performance.now() - start);
            await new Promise((r) => setTimeout(r, 20));
          }
        } finally {
          fakeClock(false);
          delete ctx.drawImage;
          root.removeProperty('--accent-bright');
        }
        return times;
      },
      rounds,
      repaintAll,
      TRACK_SECONDS,
    );
  const full = await timeRedraws(ROUNDS, true);
  const frame = await timeRedraws(ROUNDS, false);

  // Display frames over a few seconds, with the roll's redraws counted (each ends with the playhead's
  // stroke), while nothing plays and while the track plays.
  const frames = (play) =>
    app.executeAsync(
      async (seconds, play) => {
        const audio = document.querySelector('[data-job="1"] audio');
        const ctx = document.querySelector('[data-job="1"] .roll canvas').getContext('2d');
        let redraws = 0;
        ctx.stroke = function (...a) {
          redraws++;
          return CanvasRenderingContext2D.prototype.stroke.apply(this, a);
        };
        if (play) {
          audio.currentTime = 5;
          await audio.play();
        }
        const stamps = [];
        await new Promise((done) => {
          const tick = (now) => {
            stamps.push(now);
            if (now - stamps[0] < seconds * 1000) requestAnimationFrame(tick);
            else done();
          };
          requestAnimationFrame(tick);
        });
        audio.pause();
        delete ctx.stroke;
        const gaps = stamps.slice(1).map((t, i) => t - stamps[i]);
        const span = (stamps.at(-1) - stamps[0]) / 1000;
        return { fps: gaps.length / span, redraws_per_s: redraws / span, long_frames: gaps.filter((g) => g > 25).length, gaps };
      },
      PLAY_SECONDS,
      play,
    );
  const idle = (await frames(false)).fps;
  const playing = await frames(true);

  // The picture left by a run of playhead-only updates must equal a full repaint at the same time.
  const samePicture = await app.executeAsync(async () => {
    const { canvas, ctx, root, fakeClock, report } = window.__rollBench;
    const showTime = async (t) => {
      report(t);
      await new Promise((r) => setTimeout(r, 50));
    };
    const pixels = () => ctx.getImageData(0, 0, canvas.width, canvas.height).data;
    fakeClock(true);
    for (const t of [31.4, 31.9, 120.25]) await showTime(t);
    const partial = pixels();
    root.setProperty('--accent-bright', '#000001');
    await showTime(120.3);
    root.removeProperty('--accent-bright');
    await showTime(120.25);
    const full = pixels();
    fakeClock(false);
    return partial.length === full.length && partial.every((v, i) => v === full[i]);
  });

  const summary = {
    scale: SCALE,
    compositing: COMPOSITING,
    device_pixel_ratio: roll.ratio,
    roll_css_px: roll.css,
    backing_px: roll.backing,
    notes: NOTES,
    track_s: TRACK_SECONDS,
    full_redraw_ms: median(full),
    frame_redraw_ms: median(frame),
    idle_fps: Math.round(idle * 10) / 10,
    playing_fps: Math.round(playing.fps * 10) / 10,
    playing_frame_ms: median(playing.gaps),
    roll_redraws_per_s: Math.round(playing.redraws_per_s * 10) / 10,
    long_frames: playing.long_frames,
    same_picture: samePicture,
  };
  console.log(`full redraws (ms): ${full.map((t) => t.toFixed(1)).join(' ')}`);
  console.log(`frame redraws (ms): ${frame.map((t) => t.toFixed(1)).join(' ')}`);
  console.log(JSON.stringify(summary));
  if (!samePicture) {
    console.error('the playhead-only updates left a different picture than a full repaint');
    process.exitCode = 1;
  }
} finally {
  await app.close();
  fs.rmSync(fixtures, { recursive: true, force: true });
}
