import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';
import { render, screen, fireEvent, cleanup, within } from '@testing-library/svelte';

vi.mock('../lib/bridge.js', () => import('../lib/fake-bridge.js'));

import { fake } from '../lib/fake-bridge.js';
import { uiState, initialUiState } from '../lib/store.svelte.js';
import App from '../App.svelte';
import SetupWizard from './SetupWizard.svelte';

const button = (name) => screen.getByRole('button', { name });
const checkbox = (title) => within(screen.getByText(title).closest('label')).getByRole('checkbox');
const card = () => document.querySelector('.dl-card');
const currentPill = () => document.querySelector('.pill.current').textContent;

// The wizard as the frame shows it on a first run.
async function firstRun({ modelInstalled = false } = {}) {
  fake.answer('onboarded', false);
  fake.answer('stems_model_info', { installed: modelInstalled, sizeMb: 158 });
  render(App);
  await fake.settle();
}

beforeEach(() => {
  fake.reset();
  Object.assign(uiState, initialUiState());
});

afterEach(() => cleanup());

describe('setup wizard in the frame', () => {
  it.each([
    ['the first step', 0],
    ['the downloads step', 1],
    ['the last step', 2],
  ])('"Skip setup" on %s stores the boxes as they stand and the marker', async (_, steps) => {
    await firstRun();
    await fireEvent.click(checkbox('Automatically check for updates'));
    await fireEvent.click(checkbox('Send anonymous usage statistics'));
    expect([uiState.checkUpdatesOn, uiState.analyticsOn]).toEqual([false, false]);
    expect(fake.count('set_settings')).toBe(0);
    for (let i = 0; i < steps; i++) await fireEvent.click(button('Continue'));
    await fireEvent.click(button('Skip setup'));
    await fake.settle();
    expect(screen.queryByText('Skip setup')).toBe(null);
    expect(fake.argsOf('set_onboarded')).toEqual([{ on: true }]);
    expect(fake.argsOf('set_settings')).toEqual([
      { settings: { gpu: 'auto', splitMode: 'stems', analytics: false, checkUpdates: false } },
    ]);
    expect(uiState.onboarded).toBe(true);
  });

  it('walks the three steps; boxes keep their state across Back and Continue; Open finishes', async () => {
    await firstRun({ modelInstalled: true });
    expect(currentPill()).toBe('Welcome');
    expect(screen.getByRole('heading', { name: 'Welcome to Tovarel Brellin' })).toBeTruthy();
    expect(screen.getByText('Audio in, sheet music out')).toBeTruthy();
    expect(screen.getByText('Your recordings never leave this PC.')).toBeTruthy();
    expect(screen.getByText('Looks for a newer version when Tovarel Brellin starts and shows a notice. Nothing installs on its own.')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Back' })).toBe(null);
    await fireEvent.click(checkbox('Send anonymous usage statistics'));

    await fireEvent.click(button('Continue'));
    expect(currentPill()).toBe('Downloads');
    expect(document.querySelector('.pill.past').textContent).toBe('Welcome');
    expect(screen.getByRole('heading', { name: 'One-time downloads' })).toBeTruthy();
    // Installed: selected, not pressable.
    expect(within(card()).getByText('Installed')).toBeTruthy();
    expect(card().classList.contains('selected')).toBe(true);
    expect(card().disabled).toBe(true);

    await fireEvent.click(button('Back'));
    expect(checkbox('Send anonymous usage statistics').checked).toBe(false);
    expect(checkbox('Automatically check for updates').checked).toBe(true);
    await fireEvent.click(button('Continue'));
    await fireEvent.click(button('Continue'));
    expect(currentPill()).toBe('Ready');
    expect(screen.getByRole('heading', { name: 'You are ready' })).toBeTruthy();
    expect(screen.getByText('Open the result in your notation app')).toBeTruthy();
    expect(fake.count('set_settings')).toBe(0);
    await fireEvent.click(button('Open Tovarel Brellin'));
    await fake.settle();
    expect(uiState.showOnboarding).toBe(false);
    expect(fake.argsOf('set_settings')[0].settings).toMatchObject({ analytics: false, checkUpdates: true });
    expect(fake.count('set_onboarded')).toBe(1);
  });

  it('downloads from the card, pauses, and resumes', async () => {
    await firstRun();
    await fireEvent.click(button('Continue'));
    expect(within(card()).getByText('158 MB · click to download')).toBeTruthy();
    expect(card().classList.contains('selected')).toBe(false);
    await fireEvent.click(card());
    await fake.settle();
    expect(fake.count('download_stems_model')).toBe(1);
    expect(within(card()).getByText('…')).toBeTruthy();
    expect(card().disabled).toBe(true);
    expect(screen.getByText('Instrument separation model …')).toBeTruthy();
    await fake.emit('model:progress', { received: 25, total: 100 });
    await fake.settle(1);
    expect(within(card()).getByText('25%')).toBeTruthy();
    expect(document.querySelector('.dl-row progress').value).toBe(0.25);

    await fireEvent.click(button('Continue'));
    expect(
      screen.getByText('Downloading Instrument separation model: 25%. It keeps going after you close this.'),
    ).toBeTruthy();
    await fireEvent.click(button('Back'));

    await fireEvent.click(button('Pause'));
    await fake.settle();
    expect(fake.count('cancel_download')).toBe(1);
    await fake.emit('model:error', { message: 'download cancelled' });
    await fake.settle(1);
    expect(within(card()).getByText('158 MB · click to download')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Pause' })).toBe(null);
    await fireEvent.click(card());
    await fake.settle();
    expect(fake.count('download_stems_model')).toBe(2);
  });

  it('a replay opens at Welcome with the current settings and shows a running download', async () => {
    fake.answer('get_settings', { analytics: false });
    await firstRun();
    await fireEvent.click(button('Continue'));
    await fireEvent.click(card());
    await fireEvent.click(button('Skip setup'));
    await fake.settle();
    uiState.view = 'settings';
    await fake.settle(1);
    await fireEvent.click(button('Replay'));
    expect(currentPill()).toBe('Welcome');
    expect(checkbox('Send anonymous usage statistics').checked).toBe(false);
    await fireEvent.click(button('Continue'));
    expect(card().classList.contains('selected')).toBe(true);
    expect(button('Pause')).toBeTruthy();
  });
});

describe('setup wizard on its own', () => {
  const ITEM = { id: 'a', title: 'A', blurb: 'b', size: '1 MB', installed: false, downloading: false, progress: null, optional: true };

  it('two items: two columns; while one downloads the other cannot be pressed', async () => {
    const onDownload = vi.fn();
    render(SetupWizard, {
      props: {
        app: 'X',
        tagline: 't',
        items: [{ ...ITEM, downloading: true, progress: 0.5 }, { ...ITEM, id: 'b', title: 'B', optional: false }],
        onDownload,
      },
    });
    await fireEvent.click(button('Continue'));
    const cards = document.querySelectorAll('.dl-card');
    expect(document.querySelector('.cards').classList.contains('single')).toBe(false);
    expect(cards[1].disabled).toBe(true);
    expect(cards[1].classList.contains('selected')).toBe(false);
    expect(within(cards[0]).getByText('optional')).toBeTruthy();
    expect(within(cards[1]).queryByText('optional')).toBe(null);
    expect(within(cards[0]).getByText('50%')).toBeTruthy();
    expect(screen.getByText('A 50%')).toBeTruthy();
    await fireEvent.click(cards[1]);
    expect(onDownload).not.toHaveBeenCalled();
  });
});
