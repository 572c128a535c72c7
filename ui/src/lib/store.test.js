import { describe, it, expect, beforeEach, vi } from 'vitest';

vi.mock('./bridge.js', () => import('./fake-bridge.js'));

import { fake } from './fake-bridge.js';
import {
  uiState,
  initialUiState,
  fileName,
  baseName,
  isAudio,
  jobPercent,
  formatMb,
  patchJob,
  patchStemJob,
  MidiJob,
  StemJob,
  transcribeFiles,
  separateFiles,
  pickAudioFiles,
  clearFinished,
  clearFinishedStems,
  exportMidi,
  exportSheet,
  exportStem,
  exportAllFiles,
  downloadModel,
  saveSettings,
  finishOnboarding,
  openUpdate,
  cancelJob,
  cancelDownload,
  registerListeners,
  endSubscriptions,
  initApp,
  AUDIO_EXTENSIONS,
} from './store.svelte.js';

// A plain copy of reactive state, for comparing before and after.
const snap = (v) => JSON.parse(JSON.stringify(v));

const queuedFor = (paths, firstId = 1) => paths.map((path, i) => ({ id: firstId + i, path }));

function answerSubmissions() {
  let next = 1;
  const reply = ({ paths }) => paths.map((path) => ({ id: next++, path }));
  fake.answer('transcribe_files', reply);
  fake.answer('separate_files', reply);
}

let subscriptions = [];

beforeEach(async () => {
  endSubscriptions(subscriptions);
  await fake.settle(1);
  fake.reset();
  Object.assign(uiState, initialUiState());
  answerSubmissions();
  subscriptions = registerListeners();
  await fake.settle(1);
});

describe('helpers', () => {
  it.each([
    ['/music/song.mp3', 'song.mp3', 'song'],
    ['C:\\Users\\me\\a.b.live.wav', 'a.b.live.wav', 'a.b.live'],
    ['C:\\mixed/dir\\take.flac', 'take.flac', 'take'],
    ['/music/', '', ''],
    ['plain', 'plain', 'plain'],
    ['/x/.wav', '.wav', ''],
    ['/x/name.', 'name.', 'name.'],
  ])('fileName and baseName of %s', (path, name, base) => {
    expect(fileName(path)).toBe(name);
    expect(baseName(path)).toBe(base);
  });

  it.each([
    ['/a/song.mp3', true],
    ['/a/SONG.MP3', true],
    ['/a/x.Flac', true],
    ['/a/take.aac', true],
    ['/a/take.m4a', true],
    ['/a/notes.txt', false],
    ['/a/README', false],
    ['/a/my.music/song', false],
    ['/a/song.mp3.part', false],
    ['', false],
  ])('isAudio(%s) is %s', (path, audio) => {
    expect(isAudio(path)).toBe(audio);
  });

  it('knows the six audio extensions in order', () => {
    expect(AUDIO_EXTENSIONS).toEqual(['mp3', 'wav', 'flac', 'm4a', 'aac', 'ogg']);
  });

  it.each([
    [1, 3, 33],
    [2, 3, 67],
    [1, 8, 13], // 12.5 rounds up
    [5, 0, 0],
    [0, 10, 0],
    [10, 10, 100],
  ])('jobPercent with done %i of %i is %i', (done, total, pct) => {
    expect(jobPercent({ done, total })).toBe(pct);
  });

  it.each([
    [165675008, '158'],
    [0, '0'],
    [1572864, '2'], // 1.5 MiB rounds to the nearest
    [1048575, '1'],
  ])('formatMb(%i) is %s', (bytes, text) => {
    expect(formatMb(bytes)).toBe(text);
  });

  it('patches a job by id into a new list and leaves an unknown id alone', () => {
    uiState.jobs = queuedFor(['/a.mp3', '/b.mp3']).map(MidiJob);
    uiState.stemJobs = queuedFor(['/c.mp3'], 3).map(StemJob);
    const before = uiState.jobs;
    patchJob(2, { status: 'working', done: 4 });
    expect(uiState.jobs).not.toBe(before);
    expect(uiState.jobs.map((j) => [j.id, j.status, j.done])).toEqual([
      [1, 'queued', 0],
      [2, 'working', 4],
    ]);
    const jobs = snap(uiState.jobs);
    patchJob(99, { status: 'done' });
    patchStemJob(1, { status: 'done' });
    expect(snap(uiState.jobs)).toEqual(jobs);
    expect(uiState.stemJobs[0].status).toBe('queued');
  });

  it('makes job records with their initial fields', () => {
    expect(MidiJob({ id: 7, path: 'C:\\m\\Song.wav' })).toEqual({
      id: 7,
      path: 'C:\\m\\Song.wav',
      name: 'Song.wav',
      status: 'queued',
      done: 0,
      total: 0,
      activeTrack: 0,
      playTime: 0,
      speed: 1,
    });
    expect(StemJob({ id: 8, path: '/s/x.ogg' })).toEqual({
      id: 8,
      path: '/s/x.ogg',
      name: 'x.ogg',
      status: 'queued',
      done: 0,
      total: 0,
      stems: [],
    });
  });

  it('starts with the fields in their order and initial values', () => {
    expect(Object.entries(snap(uiState))).toEqual([
      ['view', 'midi'],
      ['status', 'starting'],
      ['error', null],
      ['gpuActive', null],
      ['dragOver', false],
      ['notice', ''],
      ['jobs', []],
      ['stemJobs', []],
      ['gpu', 'auto'],
      ['splitMode', 'stems'],
      ['analyticsOn', true],
      ['checkUpdatesOn', true],
      ['settingsNote', ''],
      ['modelInstalled', true],
      ['modelSizeMb', 158],
      ['downloading', false],
      ['dlReceived', 0],
      ['dlTotal', 0],
      ['waiting', null],
      ['update', null],
      ['updateDismissed', false],
      ['onboarded', true],
      ['showOnboarding', false],
    ]);
  });
});

describe('file drops', () => {
  const NO_AUDIO = 'Drop audio files (mp3, wav, flac, m4a, ogg).';
  it.each([
    {
      what: 'only non-audio files',
      view: 'midi',
      paths: ['/d/a.txt', '/d/b.pdf'],
      cmd: null,
      notice: NO_AUDIO,
      viewAfter: 'midi',
    },
    {
      what: 'a mixed drop on the MIDI page, in one call',
      view: 'midi',
      paths: ['/d/a.txt', '/d/B.MP3', '/my.dir/noext', '/d/c.aac'],
      cmd: ['transcribe_files', ['/d/B.MP3', '/d/c.aac']],
      viewAfter: 'midi',
    },
    {
      what: 'a drop on the settings page',
      view: 'settings',
      paths: ['/d/a.wav'],
      cmd: ['transcribe_files', ['/d/a.wav']],
      viewAfter: 'midi',
    },
    {
      what: 'a drop on the Stems page',
      view: 'stems',
      paths: ['/d/a.ogg', '/d/b.flac'],
      cmd: ['separate_files', ['/d/a.ogg', '/d/b.flac']],
      viewAfter: 'stems',
    },
  ])('$what', async ({ view, paths, cmd, notice, viewAfter }) => {
    uiState.view = view;
    uiState.notice = 'old notice';
    await fake.drag('over');
    expect(uiState.dragOver).toBe(true);
    await fake.drag('drop', paths);
    await fake.settle();
    expect(uiState.dragOver).toBe(false);
    expect(uiState.view).toBe(viewAfter);
    const submits = fake.calls.filter((c) => c.cmd.endsWith('_files'));
    if (cmd) {
      expect(submits.map((c) => [c.cmd, c.args.paths])).toEqual([cmd]);
      expect(uiState.notice).toBe('');
    } else {
      expect(submits).toEqual([]);
      expect(uiState.notice).toBe(notice);
    }
  });

  it.each(['enter', 'leave'])('a drag "%s" clears the drag outline', async (kind) => {
    await fake.drag('over');
    await fake.drag(kind, ['/a.mp3']);
    expect(uiState.dragOver).toBe(false);
    expect(fake.calls).toEqual([]);
  });
});

describe('submissions', () => {
  it.each([
    ['stems', true],
    ['song', false],
  ])('split mode %s sends stems %s and appends jobs in reply order', async (mode, stems) => {
    uiState.splitMode = mode;
    fake.answer('transcribe_files', () => [
      { id: 5, path: '/b.mp3' },
      { id: 4, path: '/a.mp3' },
    ]);
    await transcribeFiles(['/a.mp3', '/b.mp3']);
    expect(fake.argsOf('transcribe_files')).toEqual([{ paths: ['/a.mp3', '/b.mp3'], stems }]);
    expect(uiState.jobs.map((j) => [j.id, j.name, j.status])).toEqual([
      [5, 'b.mp3', 'queued'],
      [4, 'a.mp3', 'queued'],
    ]);
  });

  it.each([
    [{ splitMode: 'song' }, false],
    [{ splitMode: 'stems' }, true],
    [{ splitMode: 'Song' }, true],
    [{ splitMode: 3 }, true],
    [{}, true],
  ])('stored settings %j make transcriptions send stems %s', async (settings, stems) => {
    fake.answer('get_settings', settings);
    await initApp();
    await transcribeFiles(['/a.mp3']);
    expect(fake.argsOf('transcribe_files').at(-1).stems).toBe(stems);
  });

  it('shows a refusal in the notice line, unchanged', async () => {
    fake.fail('transcribe_files', 'transcription worker is not running');
    fake.fail('separate_files', 'no files given');
    await transcribeFiles(['/a.mp3']);
    expect(uiState.notice).toBe('transcription worker is not running');
    await separateFiles([]);
    expect(uiState.notice).toBe('no files given');
    expect(uiState.jobs).toEqual([]);
    expect(uiState.stemJobs).toEqual([]);
    expect(uiState.waiting).toBe(null);
  });

  it.each([
    ['midi', null, []],
    ['midi', '/one.wav', [['transcribe_files', ['/one.wav']]]],
    ['stems', ['/x.mp3', '/y.mp3'], [['separate_files', ['/x.mp3', '/y.mp3']]]],
  ])('open dialog for %s answering %j', async (kind, answer, expected) => {
    fake.queueDialog(answer);
    await pickAudioFiles(kind);
    const dlg = fake.argsOf('dialog:open');
    expect(dlg).toEqual([
      { multiple: true, directory: false, filters: [{ name: 'Audio', extensions: AUDIO_EXTENSIONS }] },
    ]);
    const submits = fake.calls.filter((c) => c.cmd.endsWith('_files'));
    expect(submits.map((c) => [c.cmd, c.args.paths])).toEqual(expected);
  });

  it('clearing finished jobs keeps queued and working ones, in each list', async () => {
    const statuses = ['queued', 'working', 'done', 'cancelled', 'error'];
    uiState.jobs = statuses.map((status, i) => ({ ...MidiJob({ id: i + 1, path: '/a' }), status }));
    uiState.stemJobs = statuses.map((status, i) => ({ ...StemJob({ id: i + 11, path: '/a' }), status }));
    clearFinished();
    expect(uiState.jobs.map((j) => j.status)).toEqual(['queued', 'working']);
    expect(uiState.stemJobs).toHaveLength(5);
    clearFinishedStems();
    expect(uiState.stemJobs.map((j) => j.id)).toEqual([11, 12]);
  });

  it('cancel requests drop their failures', async () => {
    fake.fail('cancel_job', 'x');
    fake.fail('cancel_download', 'y');
    cancelJob(3);
    cancelDownload();
    await fake.settle();
    expect(fake.argsOf('cancel_job')).toEqual([{ id: 3 }]);
    expect(fake.count('cancel_download')).toBe(1);
    expect(uiState.notice).toBe('');
    expect(uiState.settingsNote).toBe('');
  });
});

describe('worker events', () => {
  beforeEach(async () => {
    await transcribeFiles(['/m/one.mp3', '/m/two.mp3']); // ids 1, 2
    await separateFiles(['/m/three.mp3']); // id 3
  });

  const job = (id) => [...uiState.jobs, ...uiState.stemJobs].find((j) => j.id === id);

  it('start and progress reach the job of either kind', async () => {
    await fake.emit('amt:start', { id: 3 });
    await fake.emit('amt:progress', { id: 3, done: 2, total: 8 });
    await fake.emit('amt:progress', { id: 1, done: 1, total: 3 });
    expect(job(3)).toMatchObject({ status: 'working', done: 2, total: 8 });
    expect(jobPercent(job(3))).toBe(25);
    expect(job(1)).toMatchObject({ status: 'queued', done: 1, total: 3 });
    expect(job(2)).toMatchObject({ status: 'queued', done: 0, total: 0 });
  });

  const RESULT = { midiPath: '/o/job-1/one.mid', xmlPath: '/o/job-1/one.musicxml', tracks: [] };
  it.each([
    ['done', { id: 1, ok: true, cancelled: false, result: RESULT, error: null }, { status: 'done', result: RESULT }],
    ['ok without a result', { id: 1, ok: true, cancelled: false, result: null, error: null }, { status: 'error', error: 'failed' }],
    ['ok with the result missing', { id: 1, ok: true }, { status: 'error', error: 'failed' }],
    ['cancelled', { id: 1, ok: false, cancelled: true, result: null, error: null }, { status: 'cancelled' }],
    ['failed with a text', { id: 1, ok: false, cancelled: false, result: null, error: 'opening /m/one.mp3' }, { status: 'error', error: 'opening /m/one.mp3' }],
    ['failed without a text', { id: 1, ok: false, cancelled: false, result: null, error: null }, { status: 'error', error: 'failed' }],
  ])('amt:result %s', async (_, payload, expected) => {
    await fake.emit('amt:result', payload);
    expect(job(1)).toMatchObject(expected);
    expect(job(2).status).toBe('queued');
  });

  const STEMS = [{ name: 'vocals', path: '/o/job-3/vocals.wav' }];
  it.each([
    ['done', { id: 3, ok: true, cancelled: false, stems: STEMS, error: null }, { status: 'done', stems: STEMS }],
    ['cancelled', { id: 3, ok: false, cancelled: true, stems: [], error: null }, { status: 'cancelled' }],
    ['failed', { id: 3, ok: false, cancelled: false, stems: [], error: 'engine not loaded' }, { status: 'error', error: 'engine not loaded' }],
    ['failed without a text', { id: 3, ok: false, cancelled: false, stems: [], error: null }, { status: 'error', error: 'failed' }],
  ])('stems:result %s', async (_, payload, expected) => {
    await fake.emit('stems:result', payload);
    expect(job(3)).toMatchObject(expected);
  });

  it('result events reach only their own list', async () => {
    await fake.emit('amt:result', { id: 3, ok: false, cancelled: true });
    await fake.emit('stems:result', { id: 1, ok: false, cancelled: true });
    expect(job(3).status).toBe('queued');
    expect(job(1).status).toBe('queued');
  });

  it('status and GPU reports', async () => {
    await fake.emit('amt:status', { state: 'error', message: 'ort: bad model' });
    expect([uiState.status, uiState.error]).toEqual(['error', 'ort: bad model']);
    await fake.emit('amt:status', { state: 'ready' });
    expect([uiState.status, uiState.error]).toEqual(['ready', null]);
    await fake.emit('amt:gpu', { active: false });
    expect(uiState.gpuActive).toBe(false);
  });

  it.each([
    ['amt:status', null],
    ['amt:status', { message: 'x' }],
    ['amt:gpu', {}],
    ['amt:gpu', 'yes'],
    ['amt:start', { id: 42 }],
    ['amt:start', {}],
    ['amt:progress', { id: 1, done: 3 }],
    ['amt:progress', { id: 42, done: 1, total: 2 }],
    ['amt:result', { id: 42, ok: true, result: {} }],
    ['amt:result', { ok: false, cancelled: true }],
    ['amt:result', { id: 1 }],
    ['stems:result', undefined],
    ['stems:result', { id: 42, ok: false, cancelled: true }],
    ['model:progress', { received: 5 }],
    ['model:progress', 7],
    ['model:error', {}],
  ])('%s with %j changes nothing and throws nothing', async (name, payload) => {
    const before = snap(uiState);
    await expect(fake.emit(name, payload)).resolves.toBeDefined();
    expect(snap(uiState)).toEqual(before);
  });
});

describe('separation model', () => {
  it('a download started from settings resets the counters and follows progress', async () => {
    uiState.dlReceived = 10;
    uiState.dlTotal = 20;
    uiState.settingsNote = 'old';
    await downloadModel();
    expect([uiState.downloading, uiState.dlReceived, uiState.dlTotal, uiState.settingsNote]).toEqual([true, 0, 0, '']);
    await fake.emit('model:progress', { received: 50, total: 100 });
    expect([uiState.dlReceived, uiState.dlTotal]).toEqual([50, 100]);
    uiState.modelInstalled = false;
    await fake.emit('model:done', {});
    expect([uiState.downloading, uiState.modelInstalled]).toEqual([false, true]);
    expect(fake.calls.filter((c) => c.cmd.endsWith('_files'))).toEqual([]);
  });

  it('a download that cannot start shows its text on the settings page', async () => {
    fake.fail('download_stems_model', 'a download is already in progress');
    await downloadModel();
    expect(uiState.settingsNote).toBe('a download is already in progress');
    expect(uiState.downloading).toBe(false);
    expect(uiState.notice).toBe('');
  });

  it.each([
    ['transcription', 'midi', () => transcribeFiles(['/a.mp3', '/b.wav']), 'transcribe_files'],
    ['separation', 'stems', () => separateFiles(['/a.mp3', '/b.wav']), 'separate_files'],
  ])('a %s refused for the missing model runs once the model is in', async (_, kind, submit, cmd) => {
    const refusal = fake.hold(cmd);
    const pending = submit();
    refusal.reject('NO_STEMS_MODEL');
    await pending;
    expect(uiState.waiting).toEqual({ kind, paths: ['/a.mp3', '/b.wav'] });
    expect(uiState.downloading).toBe(true);
    expect(fake.count('download_stems_model')).toBe(1);
    answerSubmissions();
    await fake.emit('model:progress', { received: 1, total: 2 });
    await fake.emit('model:done', {});
    await fake.emit('model:done', {});
    expect(fake.argsOf(cmd).slice(1).map((a) => a.paths)).toEqual([['/a.mp3', '/b.wav']]);
    expect(uiState.waiting).toBe(null);
    expect(uiState.modelInstalled).toBe(true);
    expect([...uiState.jobs, ...uiState.stemJobs]).toHaveLength(2);
  });

  it('a failed download drops the held submission with the failure text', async () => {
    fake.fail('separate_files', 'error: NO_STEMS_MODEL');
    await separateFiles(['/a.mp3']);
    expect(uiState.waiting).not.toBe(null);
    await fake.emit('model:error', { message: 'download cancelled' });
    expect(uiState.notice).toBe('Model download failed: download cancelled');
    expect([uiState.waiting, uiState.downloading]).toEqual([null, false]);
    await fake.emit('model:done', {});
    expect(fake.count('separate_files')).toBe(1);
  });

  it('a second refusal whose download cannot start drops both submissions', async () => {
    fake.fail('transcribe_files', 'NO_STEMS_MODEL');
    await transcribeFiles(['/first.mp3']);
    fake.fail('download_stems_model', 'a download is already in progress');
    await transcribeFiles(['/second.mp3']);
    expect(uiState.waiting).toBe(null);
    expect(uiState.notice).toBe('a download is already in progress');
    answerSubmissions();
    await fake.emit('model:done', {});
    expect(fake.count('transcribe_files')).toBe(2);
  });
});

describe('exports', () => {
  const job = {
    ...MidiJob({ id: 1, path: 'C:\\songs\\My.Song.mp3' }),
    status: 'done',
    result: { midiPath: '/o/job-1/My.Song.mid', xmlPath: '/o/job-1/My.Song.musicxml' },
  };
  const stem = { name: 'vocals', path: '/o/job-2/vocals.wav' };

  it.each([
    {
      what: 'MIDI',
      run: () => exportMidi(job),
      dialog: { defaultPath: 'My.Song.mid', filters: [{ name: 'MIDI', extensions: ['mid'] }] },
      cmd: ['export_file', { src: '/o/job-1/My.Song.mid', dest: '/home/u/out.mid' }],
      dest: '/home/u/out.mid',
      saved: 'Saved out.mid',
    },
    {
      what: 'MusicXML',
      run: () => exportSheet(job),
      dialog: {
        defaultPath: 'My.Song.musicxml',
        filters: [{ name: 'MusicXML', extensions: ['musicxml', 'xml'] }],
      },
      cmd: ['export_sheet', { src: '/o/job-1/My.Song.musicxml', dest: '/home/u/s.xml' }],
      dest: '/home/u/s.xml',
      saved: 'Saved s.xml. Opens in MuseScore, Finale, Sibelius and Dorico.',
    },
    {
      what: 'a stem',
      run: () => exportStem('My.Song', stem),
      dialog: { defaultPath: 'My.Song - vocals.wav', filters: [{ name: 'WAV audio', extensions: ['wav'] }] },
      cmd: ['export_file', { src: '/o/job-2/vocals.wav', dest: '/home/u/v.wav' }],
      dest: '/home/u/v.wav',
      saved: 'Saved v.wav',
    },
  ])('$what: dialog, copy, notice; cancel does nothing; failure shows its text', async (c) => {
    fake.queueDialog(null);
    await c.run();
    expect(fake.calls.map((x) => x.cmd)).toEqual(['dialog:save']);
    expect(fake.argsOf('dialog:save')[0]).toEqual(c.dialog);

    fake.queueDialog(c.dest);
    await c.run();
    expect(fake.argsOf(c.cmd[0])).toEqual([c.cmd[1]]);
    expect(uiState.notice).toBe(c.saved);

    fake.fail(c.cmd[0], `could not write ${c.dest}: Permission denied (os error 13)`);
    fake.queueDialog(c.dest);
    await c.run();
    expect(uiState.notice).toBe(`could not write ${c.dest}: Permission denied (os error 13)`);
  });

  it('needs a result for MIDI and an xmlPath for MusicXML', async () => {
    await exportMidi({ ...job, result: undefined });
    await exportSheet({ ...job, result: { midiPath: '/m.mid' } });
    expect(fake.calls).toEqual([]);
  });

  it('export of all files to a folder', async () => {
    const files = [stem, { name: 'bass', path: '/o/job-2/bass.wav' }];
    fake.answer('export_all', 2);
    for (const answer of [null, ['/a', '/b']]) {
      fake.queueDialog(answer);
      await exportAllFiles('Take', files);
    }
    expect(fake.count('export_all')).toBe(0);
    fake.queueDialog('/home/u/out');
    await exportAllFiles('Take', files);
    expect(fake.argsOf('dialog:open')[0]).toMatchObject({ directory: true });
    expect(fake.argsOf('export_all')).toEqual([
      { srcs: ['/o/job-2/vocals.wav', '/o/job-2/bass.wav'], names: ['vocals', 'bass'], dir: '/home/u/out', track: 'Take' },
    ]);
    expect(uiState.notice).toBe('Saved 2 files to /home/u/out');
    fake.fail('export_all', 'srcs/names mismatch');
    fake.queueDialog('/home/u/out');
    await exportAllFiles('Take', files);
    expect(uiState.notice).toBe('srcs/names mismatch');
  });
});

describe('settings, setup and updates', () => {
  it('saves all four keys and shows a failure in the settings note', async () => {
    Object.assign(uiState, { gpu: 'off', splitMode: 'song', analyticsOn: false, checkUpdatesOn: true });
    await saveSettings();
    expect(fake.argsOf('set_settings')).toEqual([
      { settings: { gpu: 'off', splitMode: 'song', analytics: false, checkUpdates: true } },
    ]);
    fake.fail('set_settings', 'Permission denied (os error 13)');
    await saveSettings();
    expect(uiState.settingsNote).toBe('Permission denied (os error 13)');
    fake.answer('set_settings', null);
    await saveSettings();
    expect(uiState.settingsNote).toBe('');
  });

  it('finishing setup hides the guide, writes the marker and saves the choices', async () => {
    fake.fail('set_onboarded', 'no config directory');
    Object.assign(uiState, { showOnboarding: true, onboarded: false, analyticsOn: false, checkUpdatesOn: false });
    finishOnboarding();
    expect([uiState.showOnboarding, uiState.onboarded]).toEqual([false, true]);
    await fake.settle();
    expect(fake.argsOf('set_onboarded')).toEqual([{ on: true }]);
    expect(fake.argsOf('set_settings')[0].settings).toMatchObject({ analytics: false, checkUpdates: false });
    expect(uiState.notice).toBe('');
    expect(uiState.settingsNote).toBe('');
  });

  it('opens the update page only when there is an address', async () => {
    openUpdate();
    uiState.update = { latest: '1.0.0', url: '', notes: '', updateAvailable: true, updateRequired: false };
    openUpdate();
    uiState.update.url = 'https://tovarel.com/dl';
    fake.fail('open_update_url', 'could not open the browser: x');
    openUpdate();
    await fake.settle();
    expect(fake.argsOf('open_update_url')).toEqual([{ url: 'https://tovarel.com/dl' }]);
    expect(uiState.notice).toBe('');
  });
});

describe('start-up', () => {
  const UPDATE = { latest: '0.9.0', url: 'https://tovarel.com/d', notes: '', updateAvailable: true, updateRequired: false };

  it('loads settings, update, status, model and setup marker', async () => {
    fake.answer('get_settings', { gpu: 'off', splitMode: 'song', analytics: false });
    fake.answer('check_updates', UPDATE);
    fake.answer('get_status', { state: 'loading', message: 'ignored' });
    fake.answer('stems_model_info', { installed: false, sizeMb: 160 });
    fake.answer('onboarded', false);
    await initApp();
    await fake.settle();
    expect(fake.calls.map((c) => c.cmd)).toEqual([
      'get_settings',
      'check_updates',
      'get_status',
      'stems_model_info',
      'onboarded',
      'dev_autodrop',
    ]);
    expect(uiState).toMatchObject({
      gpu: 'off',
      splitMode: 'song',
      analyticsOn: false,
      checkUpdatesOn: true,
      update: UPDATE,
      status: 'loading',
      error: null,
      modelInstalled: false,
      modelSizeMb: 160,
      onboarded: false,
      showOnboarding: true,
      notice: '',
    });
  });

  it('skips the update check when it is off and drops its failure when on', async () => {
    fake.answer('get_settings', { checkUpdates: false });
    await initApp();
    expect(fake.count('check_updates')).toBe(0);
    fake.answer('get_settings', {});
    await initApp();
    await fake.settle();
    expect(fake.count('check_updates')).toBe(1);
    expect([uiState.update, uiState.notice]).toEqual([null, '']);
  });

  const STEPS = ['get_settings', 'get_status', 'stems_model_info', 'onboarded'];
  it.each(STEPS.map((cmd, i) => [cmd, i]))('a failing %s stops the steps after it', async (cmd, i) => {
    fake.answer('get_status', { state: 'ready' });
    fake.answer('stems_model_info', { installed: false, sizeMb: 170 });
    fake.answer('onboarded', false);
    fake.answer('dev_autodrop', ['/auto.mp3']);
    fake.fail(cmd, `${cmd} broke`);
    await initApp();
    await fake.settle();
    const called = fake.calls.map((c) => c.cmd).filter((c) => STEPS.includes(c));
    expect(called).toEqual(STEPS.slice(0, i + 1));
    expect(uiState.notice).toBe('');
    // The notice carried the failure until the auto-dropped submission emptied it.
    expect(fake.argsOf('transcribe_files')).toHaveLength(1);
    expect(uiState.status).toBe(i > 1 ? 'ready' : 'starting');
    expect(uiState.modelInstalled).toBe(i <= 2);
    expect(uiState.showOnboarding).toBe(false);
  });

  it('a failing step shows its text in the notice line', async () => {
    fake.fail('stems_model_info', 'no config directory');
    await initApp();
    expect(uiState.notice).toBe('no config directory');
    expect(uiState.modelSizeMb).toBe(158);
  });

  it('submits auto-drop entries one by one, prefixes removed', async () => {
    fake.answer('dev_autodrop', ['stems:/a/one.mp3', 'midi:/a/two.wav', '/a/three.flac']);
    await initApp();
    await fake.settle();
    expect(uiState.view).toBe('stems');
    expect(fake.argsOf('separate_files')).toEqual([{ paths: ['/a/one.mp3'] }]);
    expect(fake.argsOf('transcribe_files').map((a) => a.paths)).toEqual([['/a/two.wav'], ['/a/three.flac']]);
    expect(uiState.stemJobs).toHaveLength(1);
    expect(uiState.jobs).toHaveLength(2);
  });

  it('a failing auto-drop list counts as empty', async () => {
    fake.fail('dev_autodrop', 'x');
    await initApp();
    await fake.settle();
    expect(uiState.notice).toBe('');
    expect(fake.calls.filter((c) => c.cmd.endsWith('_files'))).toEqual([]);
  });
});

describe('subscriptions', () => {
  it('subscribes to the nine events and the drags, and ends them all', async () => {
    const names = [
      'amt:status',
      'amt:gpu',
      'amt:start',
      'amt:progress',
      'amt:result',
      'stems:result',
      'model:progress',
      'model:done',
      'model:error',
      'window:drag',
    ];
    expect(subscriptions).toHaveLength(10);
    expect(names.map((n) => fake.subscribers(n))).toEqual(names.map(() => 1));
    endSubscriptions(subscriptions);
    await fake.settle(1);
    expect(names.map((n) => fake.subscribers(n))).toEqual(names.map(() => 0));
    subscriptions = [];
  });
});
