import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';
import { render, screen, fireEvent, cleanup, within } from '@testing-library/svelte';

vi.mock('./lib/bridge.js', () => import('./lib/fake-bridge.js'));

import { fake } from './lib/fake-bridge.js';
import { uiState, initialUiState, MAKER_SITE_URL } from './lib/store.svelte.js';
import App from './App.svelte';

const UPDATE = { latest: '0.9.0', url: 'https://tovarel.com/get', notes: '', updateAvailable: true, updateRequired: false };

async function start() {
  const view = render(App);
  await fake.settle();
  return view;
}

beforeEach(() => {
  fake.reset();
  Object.assign(uiState, initialUiState());
});

afterEach(() => cleanup());

describe('update bar and overlay', () => {
  it.each([
    ['', 'Version 0.9.0 is available.'],
    ['Faster stems', 'Version 0.9.0 is available: Faster stems.'],
  ])('notes %j read %s; Download opens the page; Later hides it', async (notes, text) => {
    fake.answer('check_updates', { ...UPDATE, notes });
    await start();
    expect(screen.getByText(text)).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Download' }));
    await fake.settle();
    expect(fake.argsOf('open_update_url')).toEqual([{ url: 'https://tovarel.com/get' }]);
    await fireEvent.click(screen.getByRole('button', { name: 'Later' }));
    expect(screen.queryByText(text)).toBe(null);
    expect(uiState.updateDismissed).toBe(true);
  });

  it.each([
    ['', 'This version of Tovarel Brellin has to be updated before it can keep running. The download only takes a moment.'],
    ['security fix', 'This version of Tovarel Brellin has to be updated before it can keep running (security fix). The download only takes a moment.'],
  ])('a required update (notes %j) shows the overlay over the wizard and no bar', async (notes, text) => {
    fake.answer('check_updates', { ...UPDATE, notes, updateRequired: true });
    fake.answer('onboarded', false);
    const { container } = await start();
    expect(uiState.showOnboarding).toBe(true);
    const overlay = screen.getByRole('dialog', { name: 'Update needed' });
    expect(within(overlay).getByText(text)).toBeTruthy();
    expect(screen.queryByText(/is available/)).toBe(null);
    expect(screen.queryByText('Skip setup')).toBe(null);
    expect(container.querySelector('.frame').inert).toBe(true);
    await fireEvent.click(within(overlay).getByRole('button', { name: 'Download the update' }));
    await fake.settle();
    expect(fake.count('open_update_url')).toBe(1);
  });

  it('a missing setup marker shows the wizard, which skipping closes', async () => {
    fake.answer('onboarded', false);
    await start();
    await fireEvent.click(screen.getByRole('button', { name: 'Skip setup' }));
    await fake.settle();
    expect(screen.queryByText('Skip setup')).toBe(null);
    expect(fake.argsOf('set_onboarded')).toEqual([{ on: true }]);
    expect(fake.argsOf('set_settings')).toEqual([
      { settings: { gpu: 'auto', splitMode: 'stems', analytics: true, checkUpdates: true } },
    ]);
  });
});

describe('notices and footer', () => {
  it('shows a notice and an engine error together, notice first; the notice closes', async () => {
    await start();
    uiState.notice = 'no files given';
    await fake.emit('amt:status', { state: 'error', message: 'ort: cannot load' });
    await fake.settle(1);
    const notice = screen.getByTestId('notice');
    const engine = screen.getByTestId('engine-error');
    expect(notice.textContent).toContain('no files given');
    expect(engine.textContent.trim()).toBe('ort: cannot load');
    expect(notice.compareDocumentPosition(engine) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(screen.getByTestId('engine-label').textContent).toBe('ort: cannot load');
    await fireEvent.click(within(notice).getByRole('button', { name: 'Close' }));
    expect(uiState.notice).toBe('');
    expect(screen.queryByTestId('notice')).toBe(null);
  });

  it.each([
    [{ state: 'error' }, 'Engine error', true],
    [{ state: 'loading' }, 'Loading model…', false],
    [{ state: 'working' }, 'Working…', false],
    [{ state: 'paused' }, 'paused', false],
  ])('engine label for %j', async (payload, label, isError) => {
    await start();
    await fake.emit('amt:status', payload);
    await fake.settle(1);
    const el = screen.getByTestId('engine-label');
    expect(el.textContent).toBe(label);
    expect(el.classList.contains('error')).toBe(isError);
    expect(screen.queryByTestId('engine-error')).toBe(null);
  });

  it('reads "Starting…" when the status step never ran', async () => {
    fake.fail('get_settings', 'settings file unreadable');
    await start();
    expect(screen.getByTestId('engine-label').textContent).toBe('Starting…');
    expect(screen.getByTestId('notice').textContent).toContain('settings file unreadable');
  });

  it('shows the GPU chip only once the first "amt:gpu" arrived', async () => {
    await start();
    expect(screen.queryByTestId('gpu-chip')).toBe(null);
    await fake.emit('amt:gpu', { active: true });
    await fake.settle(1);
    expect(screen.getByTestId('gpu-chip').textContent.trim()).toBe('Separation on GPU');
    expect(screen.getByTestId('gpu-chip').title).toBe('Where the separation model runs');
    await fake.emit('amt:gpu', { active: false });
    await fake.settle(1);
    expect(screen.getByTestId('gpu-chip').textContent.trim()).toBe('Separation on CPU');
  });

  it.each([
    [null, 'Downloading the separation model… 0 / ? MB'],
    [{ kind: 'midi', paths: ['/a.mp3'] }, "Downloading the separation model… 0 / ? MB (your song starts automatically when it's done)"],
  ])('download notice with waiting %j', async (waiting, before) => {
    await start();
    Object.assign(uiState, { downloading: true, waiting, dlReceived: 0, dlTotal: 0 });
    await fake.settle(1);
    const bar = screen.getByTestId('download-notice');
    expect(bar.querySelector('.bar-text').textContent).toBe(before);
    expect(bar.querySelector('progress').max).toBe(1);
    await fake.emit('model:progress', { received: 52428800, total: 165675008 });
    await fake.settle(1);
    expect(bar.querySelector('.bar-text').textContent).toMatch(/^Downloading the separation model… 50 \/ 158 MB/);
    await fireEvent.click(within(bar).getByRole('button', { name: 'Cancel' }));
    await fake.settle();
    expect(fake.count('cancel_download')).toBe(1);
  });

  it('outlines the frame while files are dragged over it', async () => {
    const { container } = await start();
    await fake.drag('over');
    await fake.settle(1);
    expect(container.querySelector('.frame').classList.contains('drag-over')).toBe(true);
    await fake.drag('leave');
    await fake.settle(1);
    expect(container.querySelector('.frame').classList.contains('drag-over')).toBe(false);
  });
});

describe('sidebar and pages', () => {
  it('switches pages; any unknown view shows the settings page', async () => {
    await start();
    expect(screen.getByRole('heading', { name: 'MIDI' })).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Stems' }));
    expect(uiState.view).toBe('stems');
    expect(screen.getByRole('button', { name: 'Stems' }).classList.contains('active')).toBe(true);
    await fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    expect(screen.getByRole('heading', { name: 'Settings' })).toBeTruthy();
    uiState.view = 'nonsense';
    await fake.settle(1);
    expect(screen.getByRole('heading', { name: 'Settings' })).toBeTruthy();
  });

  it('opens the maker site from the brand link', async () => {
    await start();
    await fireEvent.click(screen.getByRole('button', { name: new URL(MAKER_SITE_URL).host }));
    expect(fake.opened).toEqual([MAKER_SITE_URL]);
  });

  it('indicators: a pulsing dot while a job works, then the count, then nothing', async () => {
    fake.answer('transcribe_files', ({ paths }) => paths.map((path, i) => ({ id: i + 1, path })));
    await start();
    expect(screen.queryByTestId('count-midi')).toBe(null);
    await fake.drag('drop', ['/a.mp3', '/b.mp3', '/c.mp3']);
    await fake.settle();
    expect(screen.getByTestId('count-midi').textContent).toBe('3');
    await fake.emit('amt:start', { id: 2 });
    await fake.settle(1);
    expect(screen.getByTestId('working-midi').title).toBe('Working');
    expect(screen.queryByTestId('count-midi')).toBe(null);
    expect(screen.queryByTestId('working-stems')).toBe(null);
    for (const id of [1, 2, 3]) await fake.emit('amt:result', { id, ok: false, cancelled: true });
    await fake.settle(1);
    expect(screen.getByTestId('count-midi').textContent).toBe('3');
    uiState.jobs = uiState.jobs.filter((j) => j.status === 'queued' || j.status === 'working');
    await fake.settle(1);
    expect(screen.queryByTestId('count-midi')).toBe(null);
  });

  it('ends every subscription when it is taken down', async () => {
    const { unmount } = await start();
    expect(fake.subscribers('amt:result')).toBe(1);
    expect(fake.subscribers('window:drag')).toBe(1);
    unmount();
    await fake.settle(1);
    for (const name of ['amt:status', 'amt:result', 'model:done', 'window:drag']) {
      expect(fake.subscribers(name)).toBe(0);
    }
  });
});
