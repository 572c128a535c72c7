import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';
import { render, screen, fireEvent, cleanup, within } from '@testing-library/svelte';

vi.mock('../lib/bridge.js', () => import('../lib/fake-bridge.js'));

import { fake } from '../lib/fake-bridge.js';
import { uiState, initialUiState, registerListeners, endSubscriptions } from '../lib/store.svelte.js';
import SettingsView from './SettingsView.svelte';

const MCP = {
  exe: '/opt/brellin/brellin-mcp',
  claudeInstalled: true,
  claudeConfigured: false,
  snippet: '{\n  "mcpServers": {\n    "tovarel-brellin": {}\n  }\n}',
};

async function open() {
  const view = render(SettingsView);
  await fake.settle();
  return view;
}

function setClipboard(writeText) {
  Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
}

// The frame normally holds the subscriptions; the page alone needs them for the model events.
let subscriptions = [];

beforeEach(() => {
  fake.reset();
  fake.answer('mcp_info', MCP);
  Object.assign(uiState, initialUiState(), { view: 'settings' });
  subscriptions = registerListeners();
});

afterEach(() => {
  cleanup();
  endSubscriptions(subscriptions);
});

describe('settings controls', () => {
  const switchIn = (title) => within(screen.getByText(title).closest('label')).getByRole('checkbox');

  it.each([
    {
      what: 'split mode to song',
      act: () => fireEvent.change(screen.getByRole('combobox'), { target: { value: 'song' } }),
      saved: { gpu: 'auto', splitMode: 'song', analytics: true, checkUpdates: true },
    },
    {
      what: 'graphics switch off',
      act: () => fireEvent.click(switchIn('Use the graphics card for separation when available')),
      saved: { gpu: 'off', splitMode: 'stems', analytics: true, checkUpdates: true },
    },
    {
      what: 'update checks off',
      act: () => fireEvent.click(switchIn('Automatically check for updates')),
      saved: { gpu: 'auto', splitMode: 'stems', analytics: true, checkUpdates: false },
    },
    {
      what: 'usage statistics off',
      act: () => fireEvent.click(switchIn('Share anonymous usage statistics')),
      saved: { gpu: 'auto', splitMode: 'stems', analytics: false, checkUpdates: true },
    },
    {
      what: 'a click on the row text of the update switch',
      act: () => fireEvent.click(screen.getByText(/Looks for a newer version/)),
      saved: { gpu: 'auto', splitMode: 'stems', analytics: true, checkUpdates: false },
    },
  ])('$what saves all four keys', async ({ act, saved }) => {
    await open();
    await act();
    await fake.settle();
    expect(fake.argsOf('set_settings')).toEqual([{ settings: saved }]);
  });

  it('a stored graphics value other than "off" shows on, and switching on saves "auto"', async () => {
    uiState.gpu = 'webgpu';
    await open();
    const gpu = switchIn('Use the graphics card for separation when available');
    expect(gpu.checked).toBe(true);
    await fireEvent.click(gpu);
    await fireEvent.click(gpu);
    await fake.settle();
    expect(fake.argsOf('set_settings').map((a) => a.settings.gpu)).toEqual(['off', 'auto']);
    uiState.gpu = 'off';
    await fake.settle(1);
    expect(gpu.checked).toBe(false);
  });

  it('shows the current settings and a failed save at the end of the page', async () => {
    Object.assign(uiState, { splitMode: 'song', checkUpdatesOn: false, analyticsOn: true });
    fake.fail('set_settings', 'Permission denied (os error 13)');
    await open();
    expect(screen.getByRole('combobox').value).toBe('song');
    expect(switchIn('Automatically check for updates').checked).toBe(false);
    await fireEvent.click(switchIn('Share anonymous usage statistics'));
    await fake.settle();
    expect(screen.getByTestId('settings-note').textContent).toBe('Permission denied (os error 13)');
    expect(switchIn('Share anonymous usage statistics').checked).toBe(false);
  });

  it('Replay shows the setup wizard', async () => {
    await open();
    await fireEvent.click(screen.getByRole('button', { name: 'Replay' }));
    expect(uiState.showOnboarding).toBe(true);
  });

  it('calls settings_opened on every visit', async () => {
    for (let i = 0; i < 3; i++) {
      const { unmount } = await open();
      unmount();
    }
    expect(fake.count('settings_opened')).toBe(3);
    expect(fake.count('mcp_info')).toBe(3);
  });
});

describe('model row', () => {
  const row = () => screen.getByTestId('model-row');

  it('offers the download, follows its progress and ends installed', async () => {
    uiState.modelInstalled = false;
    uiState.modelSizeMb = 158;
    await open();
    expect(within(row()).getByText('158 MB')).toBeTruthy();
    await fireEvent.click(within(row()).getByRole('button', { name: 'Download' }));
    await fake.settle();
    expect(fake.count('download_stems_model')).toBe(1);
    expect(within(row()).getByText('…')).toBeTruthy();
    await fake.emit('model:progress', { received: 50, total: 100 });
    await fake.settle(1);
    expect(within(row()).getByText('50%')).toBeTruthy();
    expect(row().querySelector('progress').value).toBe(50);
    await fireEvent.click(within(row()).getByTitle('Cancel'));
    await fake.settle();
    expect(fake.count('cancel_download')).toBe(1);
    await fake.emit('model:error', { message: 'download cancelled' });
    await fake.settle(1);
    expect(within(row()).getByRole('button', { name: 'Download' })).toBeTruthy();
    await fake.emit('model:done', {});
    await fake.settle(1);
    expect(within(row()).getByText('Installed')).toBeTruthy();
  });

  it('a download that cannot start shows its text at the end of the page', async () => {
    uiState.modelInstalled = false;
    fake.fail('download_stems_model', 'a download is already in progress');
    await open();
    await fireEvent.click(within(row()).getByRole('button', { name: 'Download' }));
    await fake.settle();
    expect(screen.getByTestId('settings-note').textContent).toBe('a download is already in progress');
  });
});

describe('MCP card', () => {
  const notFound = () => screen.queryByText('MCP server not found');

  it.each([
    ['while mcp_info has not answered', () => fake.hold('mcp_info')],
    ['when mcp_info fails', () => fake.fail('mcp_info', 'boom')],
    ['when the server executable is missing', () => fake.answer('mcp_info', { ...MCP, exe: null })],
  ])('shows "MCP server not found" %s', async (_, arrange) => {
    arrange();
    await open();
    expect(notFound()).toBeTruthy();
    expect(screen.getByText('brellin-mcp.exe was not found next to the app.')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Connect' })).toBe(null);
  });

  it('without Claude Desktop: Connect disabled, the config still copies', async () => {
    fake.answer('mcp_info', { ...MCP, claudeInstalled: false });
    const writeText = vi.fn(async () => {});
    setClipboard(writeText);
    await open();
    expect(screen.getByRole('button', { name: 'Connect' }).disabled).toBe(true);
    expect(screen.getByText("Claude Desktop was not found on this PC; use the config below instead.")).toBeTruthy();
    expect(screen.getByText('Using Claude Code or another MCP client? Get the config')).toBeTruthy();
    expect(document.querySelector('pre.snippet').textContent).toBe(MCP.snippet);
    await fireEvent.click(screen.getByRole('button', { name: 'Copy config' }));
    await fake.settle();
    expect(screen.getByTestId('mcp-note').textContent).toBe('Copied.');
    await fireEvent.click(screen.getByRole('button', { name: 'Copy config' }));
    await fake.settle();
    expect(writeText.mock.calls).toEqual([[MCP.snippet], [MCP.snippet]]);
    expect(screen.getByTestId('mcp-note').textContent).toBe('Copied.');
  });

  it('a refused clipboard asks for a manual copy', async () => {
    setClipboard(async () => {
      throw new Error('NotAllowedError');
    });
    await open();
    await fireEvent.click(screen.getByRole('button', { name: 'Copy config' }));
    await fake.settle();
    expect(screen.getByTestId('mcp-note').textContent).toBe(
      'Copy failed. Select the snippet text and copy it manually.',
    );
  });

  it('Connect, then Disconnect', async () => {
    let configured = false;
    fake.answer('mcp_info', () => ({ ...MCP, claudeConfigured: configured }));
    fake.answer('mcp_add_claude', () => {
      configured = true;
      return null;
    });
    fake.answer('mcp_remove_claude', () => {
      configured = false;
      return null;
    });
    await open();
    expect(screen.getByText("Adds Tovarel Brellin to Claude Desktop's tool list.")).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Connect' }));
    await fake.settle();
    expect(screen.getByText('Connected')).toBeTruthy();
    expect(screen.getByText('Connected. The tools appear in Claude Desktop after a restart.')).toBeTruthy();
    expect(screen.getByTestId('mcp-note').textContent).toBe(
      'Added. Restart Claude Desktop and the tools appear automatically.',
    );
    await fireEvent.click(screen.getByRole('button', { name: 'Disconnect' }));
    await fake.settle();
    expect(screen.getByRole('button', { name: 'Connect' }).disabled).toBe(false);
    expect(screen.queryByTestId('mcp-note')).toBe(null);
  });

  it.each([
    ['Connect', 'mcp_add_claude', { ...MCP }],
    ['Disconnect', 'mcp_remove_claude', { ...MCP, claudeConfigured: true }],
  ])('a failed %s shows the command text in the card', async (button, cmd, info) => {
    fake.answer('mcp_info', info);
    fake.fail(cmd, "cannot locate Claude Desktop's config folder");
    await open();
    await fireEvent.click(screen.getByRole('button', { name: button }));
    await fake.settle();
    expect(screen.getByTestId('mcp-note').textContent).toBe("cannot locate Claude Desktop's config folder");
    expect(fake.count('mcp_info')).toBe(1);
  });
});
