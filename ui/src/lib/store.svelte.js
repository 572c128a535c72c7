// The interface's one store: constants, the reactive state every page reads, the job records, small
// helpers, every action that calls the native side, the event subscriptions and the start-up sequence.
// This is the only module that imports the bridge; components read `uiState` and call the functions
// exported here.

import * as bridge from './bridge.js';

export const AUDIO_EXTENSIONS = ['mp3', 'wav', 'flac', 'm4a', 'aac', 'ogg'];

export const PLAYBACK_SPEEDS = [0.5, 0.75, 1];

export const STEM_ICONS = {
  notes: '\u{1F3BC}',
  vocals: '\u{1F3A4}',
  bass: '\u{1F3B8}',
  other: '\u{1F3B9}',
  drums: '\u{1F941}',
  instrumental: '\u{1F3BC}',
};

/** Symbol for stem and track names the table does not know. */
export const STEM_ICON_FALLBACK = '\u2022';

export const STATUS_LABELS = {
  starting: 'Starting…',
  loading: 'Loading model…',
  ready: 'Ready',
  working: 'Working…',
  error: 'Engine error',
};

export const MAKER_SITE_URL = import.meta.env.VITE_MAKER_SITE_URL ?? 'https://tovarel.com';

const NO_STEMS_MODEL = 'NO_STEMS_MODEL';
const AUTODROP_STEMS = 'stems:';
const AUTODROP_MIDI = 'midi:';

/** The fields of `uiState` in their order, with their values before anything has been loaded. */
export function initialUiState() {
  return {
    view: 'midi',
    status: 'starting',
    error: null,
    gpuActive: null,
    dragOver: false,
    notice: '',
    jobs: [],
    stemJobs: [],
    gpu: 'auto',
    splitMode: 'stems',
    analyticsOn: true,
    checkUpdatesOn: true,
    settingsNote: '',
    modelInstalled: true,
    modelSizeMb: 158,
    downloading: false,
    dlReceived: 0,
    dlTotal: 0,
    waiting: null,
    update: null,
    updateDismissed: false,
    onboarded: true,
    showOnboarding: false,
  };
}

export const uiState = $state(initialUiState());

// ---------------------------------------------------------------------------------------------------
// Job records

// What both kinds of job record share.
function jobRecord(queued) {
  return {
    id: queued.id,
    path: queued.path,
    name: fileName(queued.path),
    status: 'queued',
    done: 0,
    total: 0,
  };
}

/** A transcription job as the MIDI page shows it, made from one {id, path} of the submit reply. */
export function MidiJob(queued) {
  return { ...jobRecord(queued), activeTrack: 0, playTime: 0, speed: 1 };
}

/** A separate-only job as the Stems page shows it. */
export function StemJob(queued) {
  return { ...jobRecord(queued), stems: [] };
}

// ---------------------------------------------------------------------------------------------------
// Helpers

/** The part after the last "/" or "\"; both separators occur (macOS and Windows paths alike). */
export function fileName(path) {
  const text = String(path ?? '');
  const cut = Math.max(text.lastIndexOf('/'), text.lastIndexOf('\\'));
  return text.slice(cut + 1);
}

/** fileName without its last extension: "a.b.wav" → "a.b", ".wav" → "", "name" → "name". */
export function baseName(path) {
  return fileName(path).replace(/\.[^.]+$/, '');
}

/** Judged on the text after the last dot of the whole path, so a dot in a folder name never counts. */
export function isAudio(path) {
  const text = String(path ?? '');
  const dot = text.lastIndexOf('.');
  if (dot < 0) return false;
  return AUDIO_EXTENSIONS.includes(text.slice(dot + 1).toLowerCase());
}

export function jobPercent(job) {
  if (!job?.total) return 0;
  return Math.round((100 * job.done) / job.total);
}

export function formatMb(bytes) {
  return String(Math.round(bytes / 1048576));
}

// Lists are replaced, never changed in place, so a page showing a list redraws the changed card.
function patchList(list, id, fields) {
  if (!list.some((job) => job.id === id)) return null;
  return list.map((job) => (job.id === id ? { ...job, ...fields } : job));
}

export function patchJob(id, fields) {
  const next = patchList(uiState.jobs, id, fields);
  if (next) uiState.jobs = next;
}

export function patchStemJob(id, fields) {
  const next = patchList(uiState.stemJobs, id, fields);
  if (next) uiState.stemJobs = next;
}

/** The text a failed call carries; the bridge rejects with the command's own text. */
export function errorText(err) {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  return String(err);
}

// WebKit drops a reactive proxy posted to the message handler without a word, so everything that
// crosses to the native side is a plain copy.
function call(command, args = {}) {
  return bridge.invoke(command, $state.snapshot(args));
}

function ignore() {}

const asList = (v) => (Array.isArray(v) ? v : []);

// ---------------------------------------------------------------------------------------------------
// Actions

export async function transcribeFiles(paths) {
  uiState.notice = '';
  const list = $state.snapshot(paths);
  let queued;
  try {
    queued = await call('transcribe_files', { paths: list, stems: uiState.splitMode !== 'song' });
  } catch (err) {
    await handleSubmitError(err, 'midi', list);
    return;
  }
  uiState.jobs = [...uiState.jobs, ...asList(queued).map(MidiJob)];
}

export async function separateFiles(paths) {
  uiState.notice = '';
  const list = $state.snapshot(paths);
  let queued;
  try {
    queued = await call('separate_files', { paths: list });
  } catch (err) {
    await handleSubmitError(err, 'stems', list);
    return;
  }
  uiState.stemJobs = [...uiState.stemJobs, ...asList(queued).map(StemJob)];
}

/** A submission refused for want of the separation model is held, and the model fetched. */
export async function handleSubmitError(err, kind, paths) {
  const text = errorText(err);
  if (!text.includes(NO_STEMS_MODEL)) {
    uiState.notice = text;
    return;
  }
  uiState.waiting = { kind, paths: $state.snapshot(paths) };
  try {
    await call('download_stems_model');
  } catch (downloadErr) {
    uiState.waiting = null;
    uiState.notice = errorText(downloadErr);
    return;
  }
  uiState.downloading = true;
  uiState.notice = '';
}

function submit(kind, paths) {
  return kind === 'stems' ? separateFiles(paths) : transcribeFiles(paths);
}

export async function pickAudioFiles(kind) {
  let chosen;
  try {
    chosen = await bridge.openDialog({
      multiple: true,
      directory: false,
      filters: [{ name: 'Audio', extensions: [...AUDIO_EXTENSIONS] }],
    });
  } catch (err) {
    uiState.notice = errorText(err);
    return;
  }
  if (chosen == null) return;
  const paths = Array.isArray(chosen) ? chosen : [chosen];
  if (paths.length === 0) return;
  await submit(kind, paths);
}

export function cancelJob(id) {
  call('cancel_job', { id }).catch(ignore);
}

const isActive = (job) => job.status === 'queued' || job.status === 'working';

export function clearFinished() {
  uiState.jobs = uiState.jobs.filter(isActive);
}

export function clearFinishedStems() {
  uiState.stemJobs = uiState.stemJobs.filter(isActive);
}

// Save dialog, then the copy command; success and failure both end up in the notice line.
async function saveThrough(dialogOptions, command, src, savedText) {
  try {
    const dest = await bridge.saveDialog(dialogOptions);
    if (!dest) return;
    await call(command, { src, dest });
    uiState.notice = savedText(dest);
  } catch (err) {
    uiState.notice = errorText(err);
  }
}

export async function exportMidi(job) {
  if (!job?.result) return;
  await saveThrough(
    { defaultPath: baseName(job.path) + '.mid', filters: [{ name: 'MIDI', extensions: ['mid'] }] },
    'export_file',
    job.result.midiPath,
    (dest) => 'Saved ' + fileName(dest),
  );
}

export async function exportSheet(job) {
  if (!job?.result?.xmlPath) return;
  await saveThrough(
    {
      defaultPath: baseName(job.path) + '.musicxml',
      filters: [{ name: 'MusicXML', extensions: ['musicxml', 'xml'] }],
    },
    'export_sheet',
    job.result.xmlPath,
    (dest) => 'Saved ' + fileName(dest) + '. Opens in MuseScore, Finale, Sibelius and Dorico.',
  );
}

export async function exportStem(trackName, stem) {
  await saveThrough(
    {
      defaultPath: trackName + ' - ' + stem.name + '.wav',
      filters: [{ name: 'WAV audio', extensions: ['wav'] }],
    },
    'export_file',
    stem.path,
    (dest) => 'Saved ' + fileName(dest),
  );
}

export async function exportAllFiles(trackName, files) {
  try {
    const dir = await bridge.openDialog({ multiple: false, directory: true, filters: [] });
    if (dir == null || Array.isArray(dir)) return;
    const count = await call('export_all', {
      srcs: files.map((f) => f.path),
      names: files.map((f) => f.name),
      dir,
      track: trackName,
    });
    uiState.notice = 'Saved ' + count + ' files to ' + dir;
  } catch (err) {
    uiState.notice = errorText(err);
  }
}

export async function downloadModel() {
  uiState.settingsNote = '';
  uiState.dlReceived = 0;
  uiState.dlTotal = 0;
  try {
    await call('download_stems_model');
  } catch (err) {
    uiState.settingsNote = errorText(err);
    return;
  }
  uiState.downloading = true;
}

export function cancelDownload() {
  call('cancel_download').catch(ignore);
}

/** Always stores all four settings, so any one control saves the page's whole state. */
export async function saveSettings() {
  uiState.settingsNote = '';
  try {
    await call('set_settings', {
      settings: {
        gpu: uiState.gpu,
        splitMode: uiState.splitMode,
        analytics: uiState.analyticsOn,
        checkUpdates: uiState.checkUpdatesOn,
      },
    });
  } catch (err) {
    uiState.settingsNote = errorText(err);
  }
}

export function finishOnboarding() {
  uiState.showOnboarding = false;
  uiState.onboarded = true;
  call('set_onboarded', { on: true }).catch(ignore);
  saveSettings();
}

export async function loadUpdateInfo() {
  try {
    uiState.update = await call('check_updates');
  } catch {
    // An unreachable update service is no reason to bother the user.
  }
}

export function openUpdate() {
  const url = uiState.update?.url;
  if (!url) return;
  call('open_update_url', { url }).catch(ignore);
}

// The settings page's own calls and the sidebar's site link. The page keeps what they return in its
// own state, so these only pass the calls through.

export function settingsOpened() {
  call('settings_opened').catch(ignore);
}

export function fetchMcpInfo() {
  return call('mcp_info');
}

export function mcpAddClaude() {
  return call('mcp_add_claude');
}

export function mcpRemoveClaude() {
  return call('mcp_remove_claude');
}

export function openMakerSite() {
  bridge.openUrl(MAKER_SITE_URL).catch(ignore);
}

/** The address under which the shell serves a file of the job output folder to audio players. */
export function mediaUrl(path) {
  return bridge.convertFileSrc(path);
}

// ---------------------------------------------------------------------------------------------------
// Events

const isObject = (v) => v !== null && typeof v === 'object';
const isId = (v) => typeof v === 'number' && Number.isFinite(v);
const isCount = (v) => typeof v === 'number' && Number.isFinite(v) && v >= 0;

// Each handler checks the fields it needs; a payload without them changes nothing.
const EVENT_HANDLERS = {
  'amt:status'(p) {
    if (!isObject(p) || typeof p.state !== 'string') return;
    uiState.status = p.state;
    uiState.error = typeof p.message === 'string' ? p.message : null;
  },
  'amt:gpu'(p) {
    if (!isObject(p) || typeof p.active !== 'boolean') return;
    uiState.gpuActive = p.active;
  },
  'amt:start'(p) {
    if (!isObject(p) || !isId(p.id)) return;
    patchJob(p.id, { status: 'working' });
    patchStemJob(p.id, { status: 'working' });
  },
  'amt:progress'(p) {
    if (!isObject(p) || !isId(p.id) || !isCount(p.done) || !isCount(p.total)) return;
    patchJob(p.id, { done: p.done, total: p.total });
    patchStemJob(p.id, { done: p.done, total: p.total });
  },
  'amt:result'(p) {
    if (!isObject(p) || !isId(p.id) || typeof p.ok !== 'boolean') return;
    if (p.ok && isObject(p.result)) patchJob(p.id, { status: 'done', result: p.result });
    else if (p.cancelled === true) patchJob(p.id, { status: 'cancelled' });
    else patchJob(p.id, { status: 'error', error: failureText(p.error) });
  },
  'stems:result'(p) {
    if (!isObject(p) || !isId(p.id) || typeof p.ok !== 'boolean') return;
    if (p.ok) patchStemJob(p.id, { status: 'done', stems: Array.isArray(p.stems) ? p.stems : [] });
    else if (p.cancelled === true) patchStemJob(p.id, { status: 'cancelled' });
    else patchStemJob(p.id, { status: 'error', error: failureText(p.error) });
  },
  'model:progress'(p) {
    if (!isObject(p) || !isCount(p.received) || !isCount(p.total)) return;
    uiState.downloading = true;
    uiState.dlReceived = p.received;
    uiState.dlTotal = p.total;
  },
  async 'model:done'() {
    uiState.downloading = false;
    uiState.modelInstalled = true;
    const held = uiState.waiting;
    uiState.waiting = null;
    if (held) await submit(held.kind, held.paths);
  },
  'model:error'(p) {
    if (!isObject(p) || typeof p.message !== 'string') return;
    uiState.downloading = false;
    uiState.notice = 'Model download failed: ' + p.message;
    uiState.waiting = null;
  },
};

function failureText(error) {
  return typeof error === 'string' && error !== '' ? error : 'failed';
}

export const DROP_NO_AUDIO = 'Drop audio files (mp3, wav, flac, m4a, ogg).';

function onDrag(event) {
  if (event?.kind === 'over') {
    uiState.dragOver = true;
    return;
  }
  uiState.dragOver = false;
  if (event?.kind !== 'drop') return;
  const audio = (Array.isArray(event.paths) ? event.paths : []).filter(
    (p) => typeof p === 'string' && isAudio(p),
  );
  if (audio.length === 0) {
    uiState.notice = DROP_NO_AUDIO;
    return;
  }
  if (uiState.view === 'stems') {
    separateFiles(audio);
  } else {
    uiState.view = 'midi';
    transcribeFiles(audio);
  }
}

/**
 * Subscribes to the native events and the window's file drags. Returns the pending subscriptions
 * (promises of functions that end them).
 */
export function registerListeners() {
  const subscriptions = Object.entries(EVENT_HANDLERS).map(([name, handler]) =>
    bridge.listen(name, handler),
  );
  subscriptions.push(bridge.onDragDrop(onDrag));
  return subscriptions;
}

/** Ends each subscription as soon as it has been established. */
export function endSubscriptions(subscriptions) {
  for (const pending of subscriptions) {
    Promise.resolve(pending).then((unlisten) => unlisten?.(), ignore);
  }
}

// ---------------------------------------------------------------------------------------------------
// Start-up

function applySettings(settings) {
  const s = isObject(settings) ? settings : {};
  uiState.gpu = typeof s.gpu === 'string' ? s.gpu : 'auto';
  uiState.splitMode = s.splitMode === 'song' ? 'song' : 'stems';
  uiState.analyticsOn = s.analytics !== false;
  uiState.checkUpdatesOn = s.checkUpdates !== false;
}

// The first failing step stops the rest of the sequence; its text goes to the notice line and the
// fields of the skipped steps keep their initial values.
async function loadInitialState() {
  try {
    applySettings(await call('get_settings'));
    if (uiState.checkUpdatesOn) loadUpdateInfo();
    const status = await call('get_status');
    uiState.status = status.state;
    const model = await call('stems_model_info');
    uiState.modelInstalled = model.installed;
    uiState.modelSizeMb = model.sizeMb;
    const onboarded = await call('onboarded');
    uiState.onboarded = onboarded;
    if (onboarded === false) uiState.showOnboarding = true;
  } catch (err) {
    uiState.notice = errorText(err);
  }
}

async function autodropEntries() {
  try {
    const list = await call('dev_autodrop');
    return Array.isArray(list) ? list.filter((e) => typeof e === 'string') : [];
  } catch {
    return [];
  }
}

export async function initApp() {
  await loadInitialState();
  for (const entry of await autodropEntries()) {
    if (entry.startsWith(AUTODROP_STEMS)) {
      uiState.view = 'stems';
      separateFiles([entry.slice(AUTODROP_STEMS.length)]);
    } else {
      const path = entry.startsWith(AUTODROP_MIDI) ? entry.slice(AUTODROP_MIDI.length) : entry;
      transcribeFiles([path]);
    }
  }
}
