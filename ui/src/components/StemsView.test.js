import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../lib/bridge.js', () => import('../lib/fake-bridge.js'));

import { cleanup, fireEvent, render, within } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import { fake } from '../lib/fake-bridge.js';
import { StemJob, initialUiState, uiState } from '../lib/store.svelte.js';
import StemsView from './StemsView.svelte';
import '../test/media.js';

const DIR = '/data/output/job-4';
const STEMS = ['drums', 'bass', 'other', 'vocals', 'instrumental'].map((name) => ({ name, path: `${DIR}/${name}.wav` }));
const job = (over = {}, id = 4) => ({ ...StemJob({ id, path: '/music/My Song.flac' }), ...over });
const done = (stems = STEMS, id = 4) => job({ status: 'done', stems }, id);

beforeEach(() => {
  fake.reset();
  Object.assign(uiState, initialUiState(), { view: 'stems' });
});
afterEach(cleanup);

function show(jobs) {
  uiState.stemJobs = jobs;
  return render(StemsView);
}
const card = (view, id = 4) => view.container.querySelector(`[data-job="${id}"]`);
const buttonsOf = (el) => [...el.querySelectorAll('.job-head button')].map((b) => b.textContent.trim());

describe('StemsView', () => {
  it('with no jobs the drop zone picks songs to split', async () => {
    fake.answer('separate_files', ({ paths }) => paths.map((path, i) => ({ id: i + 1, path })));
    fake.queueDialog(['/music/a.wav', '/music/b.ogg']);
    const view = show([]);
    const zone = view.container.querySelector('.dropzone');
    expect(zone.textContent).toContain('Drop a song anywhere');
    expect(zone.querySelector('.dz-icon').textContent).toBe('≋');
    await fireEvent.click(zone);
    await fake.settle();
    flushSync();
    expect(fake.argsOf('separate_files')).toEqual([{ paths: ['/music/a.wav', '/music/b.ogg'] }]);
    expect(view.container.querySelector('.dropzone')).toBeNull();
    expect([...view.container.querySelectorAll('.job-status')].map((s) => s.textContent)).toEqual(['queued', 'queued']);
  });

  it.each([
    ['queued', job(), 'queued', [], false],
    ['working at 0 of 0', job({ status: 'working' }), 'splitting 0%', ['Cancel'], true],
    ['working at 2 of 3', job({ status: 'working', done: 2, total: 3 }), 'splitting 67%', ['Cancel'], true],
    ['done with stems', done(), 'done', ['Save all…'], false],
    ['done without stems', done([]), 'done', [], false],
    ['cancelled', job({ status: 'cancelled' }), 'cancelled', [], false],
    ['failed', job({ status: 'error', error: 'failed' }), 'failed', [], false],
  ])('%s', (_, j, status, buttons, progress) => {
    const el = card(show([j]));
    expect(el.querySelector('.job-status').textContent).toBe(status);
    expect(buttonsOf(el)).toEqual(buttons);
    expect(!!el.querySelector('progress')).toBe(progress);
    expect(el.querySelectorAll('.stem-row')).toHaveLength(status === 'done' ? j.stems.length : 0);
  });

  it('a failed card has the error frame and the error text', () => {
    const el = card(show([job({ status: 'error', error: 'ort: bad model' })]));
    expect(el.classList.contains('failed')).toBe(true);
    expect(el.querySelector('.job-status').classList.contains('error')).toBe(true);
    expect(el.querySelector('.job-error').textContent).toBe('ort: bad model');
  });

  it('stem rows: symbol, capitalised name, a player that loads nothing until played, Save…', () => {
    const el = card(show([done([...STEMS, { name: 'guitar', path: `${DIR}/guitar.wav` }])]));
    const rows = [...el.querySelectorAll('.stem-row')];
    expect(rows.map((r) => r.querySelector('.stem-name').textContent)).toEqual([
      '🥁 Drums',
      '🎸 Bass',
      '🎹 Other',
      '🎤 Vocals',
      '🎼 Instrumental',
      '• Guitar',
    ]);
    const audio = rows[3].querySelector('audio');
    expect([audio.getAttribute('preload'), audio.hasAttribute('controls'), audio.getAttribute('src')]).toEqual([
      'none',
      true,
      `http://127.0.0.1:9/media${DIR}/vocals.wav`,
    ]);
    expect(within(rows[3]).getByText('Save…')).toBeTruthy();
  });

  it('playing one stem pauses any other, on the same card or another', () => {
    const view = show([done(STEMS, 4), done(STEMS, 5)]);
    const [a, b] = card(view, 4).querySelectorAll('audio');
    const other = card(view, 5).querySelector('audio');
    a.play();
    b.play();
    expect([a.paused, b.paused]).toEqual([true, false]);
    other.play();
    expect([b.paused, other.paused]).toEqual([true, false]);
  });

  it('Save all… and Save… pass the song name without folder and extension', async () => {
    fake.answer('export_all', 5);
    const view = show([done()]);
    fake.queueDialog('/home/me/stems');
    await fireEvent.click(view.getByText('Save all…'));
    await fake.settle();
    expect(fake.argsOf('export_all')).toEqual([
      { srcs: STEMS.map((s) => s.path), names: STEMS.map((s) => s.name), dir: '/home/me/stems', track: 'My Song' },
    ]);
    expect(uiState.notice).toBe('Saved 5 files to /home/me/stems');

    fake.queueDialog('/home/me/v.wav');
    await fireEvent.click(within(view.container.querySelector('[data-stem="vocals"]')).getByText('Save…'));
    await fake.settle();
    expect(fake.argsOf('dialog:save')[0].defaultPath).toBe('My Song - vocals.wav');
    expect(fake.argsOf('export_file')).toEqual([{ src: `${DIR}/vocals.wav`, dest: '/home/me/v.wav' }]);
  });

  it('Clear finished keeps the working job, and with only finished jobs brings the drop zone back', async () => {
    const view = show([done(STEMS, 1), job({ status: 'working' }, 2), done(STEMS, 3)]);
    await fireEvent.click(view.getByText('Clear finished'));
    expect(uiState.stemJobs.map((j) => j.id)).toEqual([2]);
    uiState.stemJobs = [done(STEMS, 1), job({ status: 'cancelled' }, 3)];
    flushSync();
    await fireEvent.click(view.getByText('Clear finished'));
    expect(view.container.querySelector('.dropzone')).not.toBeNull();
  });

  it('Cancel asks the worker to cancel the job', async () => {
    const view = show([job({ status: 'working' }, 9)]);
    await fireEvent.click(within(card(view, 9)).getByText('Cancel'));
    expect(fake.argsOf('cancel_job')).toEqual([{ id: 9 }]);
  });
});
