// How the pages name a job's state and a track or stem.

import { STEM_ICONS, STEM_ICON_FALLBACK, jobPercent } from './store.svelte.js';

/** The symbol in front of a track or stem name; names outside the table get the bullet. */
export function stemIcon(name) {
  return Object.hasOwn(STEM_ICONS, name) ? STEM_ICONS[name] : STEM_ICON_FALLBACK;
}

/** "bass guitar" → "Bass Guitar": each word's first letter in capitals. */
export function capitalizeWords(name) {
  return String(name ?? '')
    .split(' ')
    .map((word) => word.charAt(0).toUpperCase() + word.slice(1))
    .join(' ');
}

const SETTLED = new Set(['queued', 'done', 'cancelled']);

/** A status the worker never sends counts as a failure, so the card never claims more than it knows. */
export function isFailed(job) {
  return job.status !== 'working' && !SETTLED.has(job.status);
}

/** The card's status text; `verb` names the work ("transcribing", "splitting"). */
export function statusText(job, verb) {
  if (job.status === 'working') return `${verb} ${jobPercent(job)}%`;
  return isFailed(job) ? 'failed' : job.status;
}

/** The class that colours the status text: gold, bright accent, error, or none for muted. */
export function statusTone(job) {
  if (job.status === 'working') return 'working';
  if (job.status === 'done') return 'done';
  return isFailed(job) ? 'error' : '';
}
