import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../lib/bridge.js', () => import('../lib/fake-bridge.js'));

import { cleanup, fireEvent, render, within } from '@testing-library/svelte';
import { flushSync, tick } from 'svelte';
import { fake } from '../lib/fake-bridge.js';
import {
  MidiJob,
  endSubscriptions,
  initialUiState,
  registerListeners,
  uiState,
} from '../lib/store.svelte.js';
import MidiView from './MidiView.svelte';
import { RecordingContext } from '../test/recording-canvas.js';
import { resizeElement } from '../test/resize-observer.js';
import { advance } from '../test/media.js';

const JOB_DIR = '/data/output/job-1';
const note = (pitch, start = 1, end = 2) => ({ start, end, pitch, amplitude: 0.8 });
const track = (name, notes = [note(60)]) => ({
  name,
  notes,
  audioPath: `${JOB_DIR}/${name}.wav`,
  midiPath: notes.length ? `${JOB_DIR}/${name}.mid` : null,
});
const result = (over = {}) => ({
  midiPath: `${JOB_DIR}/My Song.mid`,
  xmlPath: `${JOB_DIR}/My Song.musicxml`,
  tracks: [track('notes')],
  tempo: 119.6,
  key: 'A minor',
  duration: 30,
  stems: false,
  ...over,
});
const STEMS_TRACKS = [track('vocals', [note(64), note(67)]), track('drums', []), track('bass', [note(40)]), track('other')];
const job = (over = {}, id = 1) => ({ ...MidiJob({ id, path: '/music/My Song.flac' }), ...over });
const doneJob = (resultOver = {}, over = {}, id = 1) => job({ status: 'done', result: result(resultOver), ...over }, id);

let subscriptions = [];

beforeEach(async () => {
  fake.reset();
  Object.assign(uiState, initialUiState());
  subscriptions = registerListeners();
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(() => new RecordingContext());
  await fake.settle(1);
});
afterEach(() => {
  cleanup();
  endSubscriptions(subscriptions);
  vi.restoreAllMocks();
});

function show(jobs) {
  uiState.jobs = jobs;
  const view = render(MidiView);
  for (const roll of view.container.querySelectorAll('.roll')) resizeElement(roll, 600);
  flushSync();
  return view;
}

const card = (view, id = 1) => view.container.querySelector(`[data-job="${id}"]`);
const buttonsOf = (el) => [...el.querySelectorAll('.job-head button')].map((b) => b.textContent.trim());
const tabs = (view) => [...card(view).querySelectorAll('.tab')];
const audioOf = (view) => card(view).querySelector('audio');
const text = (el, selector) => el.querySelector(selector)?.textContent.trim() ?? null;

describe('MidiView: page head and drop zone', () => {
  it.each([
    ['stems', 'Split by stems', 'Vocals, bass, drums and other are separated first and transcribed one by one.'],
    ['song', 'Split by song', 'The whole mix is transcribed as one part.'],
  ])('split mode %s', async (mode, pill, line) => {
    uiState.splitMode = mode;
    const view = show([]);
    const zone = view.container.querySelector('.dropzone');
    expect([...zone.querySelectorAll('.dz-sub')].map((e) => e.textContent)).toEqual([
      'or click to browse: mp3, wav, flac, m4a, ogg',
      line,
    ]);
    const pillButton = view.getByTitle('Change in Settings');
    expect(pillButton.textContent.trim()).toBe(pill);
    await fireEvent.click(pillButton);
    expect(uiState.view).toBe('settings');
  });

  it('the drop zone opens the audio dialog and transcribes the choice', async () => {
    fake.answer('transcribe_files', ({ paths }) => paths.map((path, i) => ({ id: i + 1, path })));
    fake.queueDialog(['/music/a.mp3']);
    const view = show([]);
    await fireEvent.click(view.container.querySelector('.dropzone'));
    await fake.settle();
    expect(fake.argsOf('dialog:open')[0].filters[0].name).toBe('Audio');
    expect(fake.argsOf('transcribe_files')).toEqual([{ paths: ['/music/a.mp3'], stems: true }]);
    flushSync();
    expect(view.container.querySelector('.dropzone')).toBeNull();
    expect(text(card(view), '.job-status')).toBe('queued');
  });
});

describe('MidiView: cards', () => {
  it.each([
    ['queued', job(), 'queued', '', []],
    ['working at 0 of 0', job({ status: 'working' }), 'transcribing 0%', 'working', ['Cancel']],
    ['working at 1 of 3', job({ status: 'working', done: 1, total: 3 }), 'transcribing 33%', 'working', ['Cancel']],
    ['cancelled', job({ status: 'cancelled' }), 'cancelled', '', []],
    ['failed', job({ status: 'error', error: 'opening /music/My Song.flac' }), 'failed', 'error', []],
    ['an unknown status', job({ status: 'weird' }), 'failed', 'error', []],
    ['plain-mode result', doneJob(), 'done', 'done', ['Save sheet…', 'Save MIDI…']],
    [
      'stems-mode result',
      doneJob({ stems: true, tracks: STEMS_TRACKS }),
      'done',
      'done',
      ['Save stems…', 'Save sheet…', 'Save MIDI…'],
    ],
    ['stems mode with one track', doneJob({ stems: true }), 'done', 'done', ['Save sheet…', 'Save MIDI…']],
    ['no MusicXML file', doneJob({ xmlPath: null }), 'done', 'done', ['Save MIDI…']],
  ])('%s: status, colour and buttons', (_, j, status, tone, buttons) => {
    const view = show([j]);
    const el = card(view);
    const statusEl = el.querySelector('.job-status');
    expect(statusEl.textContent).toBe(status);
    expect(['working', 'done', 'error'].filter((c) => statusEl.classList.contains(c))).toEqual(tone ? [tone] : []);
    expect(buttonsOf(el)).toEqual(buttons);
    expect(el.classList.contains('failed')).toBe(tone === 'error');
    if (buttons.includes('Save MIDI…')) expect(within(el).getByText('Save MIDI…').classList.contains('primary')).toBe(true);
  });

  it('a working card shows an empty progress bar at 0 of 0 and a full-width bar that follows progress', async () => {
    const view = show([job({ status: 'working' })]);
    const bar = card(view).querySelector('progress.job-progress');
    expect([bar.value, bar.max]).toEqual([0, 1]);
    uiState.jobs = [job({ status: 'working', done: 5, total: 8 })];
    flushSync();
    expect([bar.value, bar.max]).toEqual([5, 8]);
  });

  it('a failed card shows the engine text under its head', () => {
    const view = show([job({ status: 'error', error: 'decoding audio' })]);
    expect(text(card(view), '.job-error')).toBe('decoding audio');
    expect(card(view).querySelector('.result, progress')).toBeNull();
  });

  it.each([
    ['119.6 rounds to 120', { tempo: 119.6 }, ['♩ 120 BPM', 'A minor']],
    ['a half rounds up', { tempo: 87.5, key: 'C major' }, ['♩ 88 BPM', 'C major']],
    ['no tempo', { tempo: null }, ['A minor']],
    ['tempo 0 and no key', { tempo: 0, key: null }, []],
  ])('badges: %s', (_, over, badges) => {
    const view = show([doneJob(over)]);
    expect([...card(view).querySelectorAll('.badge')].map((b) => b.textContent)).toEqual(badges);
  });

  it('name carries the full path as its tooltip', () => {
    const view = show([job()]);
    const name = card(view).querySelector('.job-name');
    expect([name.textContent, name.title]).toEqual(['My Song.flac', '/music/My Song.flac']);
  });

  it('the buttons call their commands', async () => {
    fake.answer('export_all', 4);
    const view = show([doneJob({ stems: true, tracks: STEMS_TRACKS })]);
    fake.queueDialog('/out');
    await fireEvent.click(view.getByText('Save stems…'));
    await fake.settle();
    expect(fake.argsOf('export_all')).toEqual([
      {
        srcs: STEMS_TRACKS.map((t) => t.audioPath),
        names: ['vocals', 'drums', 'bass', 'other'],
        dir: '/out',
        track: 'My Song',
      },
    ]);
    fake.queueDialog('/home/me/My Song.mid');
    await fireEvent.click(view.getByText('Save MIDI…'));
    await fake.settle();
    expect(fake.argsOf('export_file')).toEqual([{ src: `${JOB_DIR}/My Song.mid`, dest: '/home/me/My Song.mid' }]);
    expect(uiState.notice).toBe('Saved My Song.mid');
  });

  it('Cancel asks the worker to cancel that job', async () => {
    const view = show([job({ status: 'working' }, 5)]);
    await fireEvent.click(within(card(view, 5)).getByText('Cancel'));
    expect(fake.argsOf('cancel_job')).toEqual([{ id: 5 }]);
  });

  it('Clear finished keeps the working job; clearing an idle page brings the drop zone back', async () => {
    const view = show([doneJob({}, {}, 1), job({ status: 'working' }, 2), job({ status: 'error' }, 3)]);
    await fireEvent.click(view.getByText('Clear finished'));
    expect(uiState.jobs.map((j) => j.id)).toEqual([2]);
    expect(view.container.querySelectorAll('.job')).toHaveLength(1);
    uiState.jobs = [doneJob()];
    flushSync();
    await fireEvent.click(view.getByText('Clear finished'));
    expect(view.container.querySelector('.dropzone')).not.toBeNull();
  });
});

describe('MidiView: result view', () => {

  it('a single track shows no tabs, its roll and its player', () => {
    const view = show([doneJob()]);
    expect(tabs(view)).toEqual([]);
    expect(card(view).querySelector('.roll canvas')).not.toBeNull();
    const audio = audioOf(view);
    expect(audio.getAttribute('preload')).toBe('metadata');
    expect(audio.hasAttribute('controls')).toBe(true);
    expect(audio.getAttribute('src')).toBe(`http://127.0.0.1:9/media${JOB_DIR}/notes.wav`);
    expect(audio.preservesPitch).toBe(true);
    expect([...card(view).querySelectorAll('.speed')].map((b) => b.textContent)).toEqual(['0.5×', '0.75×', '1×']);
    expect(card(view).querySelector('.speed.active').textContent).toBe('1×');
  });

  it.each([
    ['in range', 2, 'bass', 2],
    ['out of range', 9, 'vocals', 0],
    ['negative', -1, 'vocals', 0],
  ])('activeTrack %s shows the right track and tab', (_, activeTrack, name, tab) => {
    const view = show([doneJob({ stems: true, tracks: STEMS_TRACKS }, { activeTrack })]);
    expect(audioOf(view).getAttribute('src')).toContain(`/${name}.wav`);
    const active = tabs(view).filter((t) => t.classList.contains('active'));
    expect(active).toEqual([tabs(view)[tab]]);
  });

  it('tabs show icon, capitalised name and note count; a track without notes shows the drums box', async () => {
    const view = show([doneJob({ stems: true, tracks: [...STEMS_TRACKS, track('guitar solo', [])] })]);
    expect(tabs(view).map((t) => t.textContent)).toEqual([
      '🎤 Vocals2',
      '🥁 Drums',
      '🎸 Bass1',
      '🎹 Other1',
      '• Guitar Solo',
    ]);
    expect(tabs(view)[0].querySelector('.count').textContent).toBe('2');
    await fireEvent.click(tabs(view)[1]);
    expect(card(view).querySelector('.roll')).toBeNull();
    expect(text(card(view), '.no-roll')).toBe(
      'Drums are kept as audio for practice. Rhythm has no pitched notes to chart.',
    );
    expect(audioOf(view).getAttribute('src')).toContain('/drums.wav');
  });

  it('switching tabs stops the sound, starts a new player at 0 and keeps the speed', async () => {
    const view = show([doneJob({ stems: true, tracks: STEMS_TRACKS })]);
    await fireEvent.click(within(card(view)).getByText('0.5×'));
    const first = audioOf(view);
    expect(first.playbackRate).toBe(0.5);
    first.play();
    advance(first, 7);
    flushSync();
    expect(uiState.jobs[0].playTime).toBe(7);

    await fireEvent.click(tabs(view)[2]);
    const second = audioOf(view);
    expect(first.paused).toBe(true);
    expect(second).not.toBe(first);
    expect([second.currentTime, second.playbackRate, second.preservesPitch]).toEqual([0, 0.5, true]);
    expect(uiState.jobs[0]).toMatchObject({ activeTrack: 2, playTime: 0, speed: 0.5 });
    expect(card(view).querySelector('.speed.active').textContent).toBe('0.5×');
  });

  it('while playing, the playhead follows the player every display frame', async () => {
    const view = show([doneJob()]);
    const audio = audioOf(view);
    audio.play();
    for (const t of [1.5, 2.25, 3]) {
      audio.currentTime = t; // no time update: only the frame loop can carry it
      await new Promise((r) => setTimeout(r, 50));
      expect(uiState.jobs[0].playTime).toBe(t);
    }
    expect(audioOf(view)).toBe(audio);
  });

  it('a speed change is heard at once', async () => {
    const view = show([doneJob()]);
    await fireEvent.click(within(card(view)).getByText('0.75×'));
    expect(audioOf(view).playbackRate).toBe(0.75);
    expect(uiState.jobs[0].speed).toBe(0.75);
    expect(card(view).querySelector('.speed.active').textContent).toBe('0.75×');
  });

  it('a click on the roll moves the player and the playhead', async () => {
    const view = show([doneJob()]);
    const canvas = card(view).querySelector('canvas');
    canvas.getBoundingClientRect = () => ({ left: 0, top: 0, width: 600, height: 240 });
    await fireEvent.click(canvas, { clientX: 150 });
    expect(audioOf(view).currentTime).toBe(7.5);
    expect(uiState.jobs[0].playTime).toBe(7.5);
  });

  it('starting a player on one card pauses the one playing on another', () => {
    const view = show([doneJob({}, {}, 1), doneJob({}, {}, 2)]);
    const [a, b] = [audioOf(view), card(view, 2).querySelector('audio')];
    a.play();
    b.play();
    expect([a.paused, b.paused]).toEqual([true, false]);
  });

  it('leaving the page removes the players', async () => {
    const view = show([doneJob()]);
    const audio = audioOf(view);
    audio.play();
    view.unmount();
    advance(audio, 3);
    expect(uiState.jobs[0].playTime).toBe(0);
  });
});

describe('MidiView: bad input', () => {
  it('a result with an empty track list shows its card and buttons, nothing more', () => {
    const view = show([doneJob({ tracks: [] })]);
    expect(buttonsOf(card(view))).toEqual(['Save sheet…', 'Save MIDI…']);
    expect(card(view).querySelector('audio, .roll, .no-roll, .tab')).toBeNull();
  });

  it('a deleted audio file leaves the page working', async () => {
    const view = show([doneJob({ stems: true, tracks: STEMS_TRACKS })]);
    audioOf(view).dispatchEvent(new Event('error'));
    await fireEvent.click(tabs(view)[2]);
    expect(uiState.jobs[0].activeTrack).toBe(2);
    expect(audioOf(view).getAttribute('src')).toContain('/bass.wav');
  });

  it('events for a cleared job change nothing', async () => {
    const view = show([doneJob({}, {}, 2)]);
    const before = JSON.stringify(uiState);
    await fake.emit('amt:progress', { id: 1, done: 1, total: 2 });
    await fake.emit('amt:result', { id: 1, ok: true, cancelled: false, result: result(), error: null });
    await tick();
    expect(JSON.stringify(uiState)).toBe(before);
    expect(view.container.querySelectorAll('.job')).toHaveLength(1);
  });

});
