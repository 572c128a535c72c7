#!/usr/bin/env python3
"""Renders a song-like recording for the benchmarks: piano chords, a bass line and a melody from a
fixed random seed, rendered by fluidsynth with the General MIDI sound font, encoded by ffmpeg.

usage: make_song.py SECONDS OUT_FILE (the extension picks the codec: .mp3, .wav, .flac, ...)
"""
import os
import random
import subprocess
import sys
import tempfile

import mido

SOUND_FONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2"


def song(seconds, path):
    rng = random.Random(7)
    mid = mido.MidiFile(ticks_per_beat=480)
    beat = 0.5  # 120 bpm
    for channel, program, low, high, per_beat in ((0, 0, 48, 72, 1), (1, 33, 28, 43, 1), (2, 73, 72, 88, 2)):
        track = mido.MidiTrack()
        mid.tracks.append(track)
        track.append(mido.Message("program_change", channel=channel, program=program, time=0))
        beats = int(seconds / beat)
        pending = 0
        for _ in range(beats * per_beat):
            length = 480 // per_beat
            notes = [rng.randint(low, high)]
            if channel == 0:
                notes += [notes[0] + 4, notes[0] + 7]
            for n in notes:
                track.append(mido.Message("note_on", channel=channel, note=n, velocity=rng.randint(60, 110), time=pending))
                pending = 0
            for i, n in enumerate(notes):
                track.append(mido.Message("note_off", channel=channel, note=n, velocity=0, time=length if i == 0 else 0))
    mid.save(path)


def main():
    seconds, out = float(sys.argv[1]), sys.argv[2]
    with tempfile.TemporaryDirectory() as tmp:
        midi = os.path.join(tmp, "song.mid")
        wav = os.path.join(tmp, "song.wav")
        song(seconds, midi)
        subprocess.run(["fluidsynth", "-ni", "-q", "-g", "0.6", "-r", "44100", "-F", wav, SOUND_FONT, midi], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", wav, "-t", str(seconds), out], check=True)


if __name__ == "__main__":
    main()
