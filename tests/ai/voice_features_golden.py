#!/usr/bin/env python3
"""Reference values for voice_features_test.cpp, computed in plain Python (no numpy).

Written from the formulas of the voice measures, not from the C++ code. Single-precision
steps are emulated by rounding through struct ('f'); double steps use Python floats.
Run: python3 tests/ai/voice_features_golden.py   (takes about half a minute)
"""
import math
import struct

_F = struct.Struct('f')


def f32(v):
    return _F.unpack(_F.pack(v))[0]


def golden_signal():
    """The fixed test signal: 0.25 s of a faint 2.5 kHz hum, then two partials under a slow
    envelope, with two samples at the clipping level. Built in double, stored as float."""
    n_total = 33600
    x = []
    for n in range(n_total):
        t = n / 16000.0
        if n < 4000:
            v = 0.02 * math.sin(2.0 * math.pi * 2500.0 * t)
        else:
            env = 0.5 + 0.5 * math.sin(2.0 * math.pi * 3.0 * t)
            v = env * (0.4 * math.sin(2.0 * math.pi * 140.0 * t) + 0.15 * math.sin(2.0 * math.pi * 910.0 * t + 0.3))
        x.append(f32(v))
    x[20000] = f32(0.99)
    x[20001] = f32(-0.985)
    return x


def frame_rms(x, s):
    acc = 0.0
    for i in range(s, s + 400):
        acc += x[i] * x[i]
    return f32(math.sqrt(acc / 400.0))


def frame_levels(x):
    if len(x) < 400:
        return []
    return [frame_rms(x, f * 160) for f in range((len(x) - 400) // 160 + 1)]


def energy_gate(levels):
    if not levels:
        return f32(0.01)
    srt = sorted(levels)
    cnt = len(srt)
    k = int(math.ceil(f32(f32(0.2) * cnt)))
    k = max(1, min(k, cnt))
    low_mean = f32(sum(srt[:k]) / k)
    loudest = max(srt[-1], 0.0)
    a = max(f32(f32(2.4) * low_mean), f32(0.01))
    b = max(f32(f32(0.72) * loudest), f32(0.01))
    return min(a, b)


def quality(x):
    n = len(x)
    levels = frame_levels(x)
    gate = energy_gate(levels)
    voiced = sum(1 for l in levels if l >= gate)
    peak = max(abs(v) for v in x)
    clip = f32(0.985)
    clipped = sum(1 for v in x if abs(v) >= clip)
    ss = 0.0
    for v in x:
        ss += v * v
    return dict(duration=n / 16000.0, rms=math.sqrt(ss / n), peak=peak,
                voiced_ratio=voiced / len(levels), clipping_ratio=clipped / n, gate=gate, voiced=voiced)


class Moments:
    def __init__(self):
        self.n = 0
        self.s = 0.0
        self.q = 0.0

    def add(self, v):
        self.n += 1
        self.s += v
        self.q += v * v

    def mean(self):
        return self.s / self.n if self.n else 0.0

    def std(self):
        if self.n < 2:
            return 0.0
        m = self.s / self.n
        return math.sqrt(max(self.q / self.n - m * m, 0.0))


def embedding(x):
    n = len(x)
    assert n >= 32000
    win = [f32(0.54 - 0.46 * math.cos(2.0 * math.pi * i / 399.0)) for i in range(400)]
    two_pi = f32(2.0 * math.pi)
    coef = []
    for k in range(64):
        mel = f32(f32(121.95607) + f32(f32(f32(1975.1011) * k) / 63.0))
        fk = f32(700.0 * f32(f32(10.0 ** f32(mel / f32(2595.0))) - 1.0))
        coef.append(f32(2.0 * f32(math.cos(f32(f32(two_pi * fk) / 16000.0)))))
    levels = frame_levels(x)
    gate = energy_gate(levels)
    cep = [Moments() for _ in range(32)]
    pitch = Moments()
    zcr = Moments()
    voiced = 0
    for f, level in enumerate(levels):
        if level < gate:
            continue
        fr = x[f * 160:f * 160 + 400]
        zc = sum(1 for i in range(1, 400) if (fr[i - 1] >= 0.0) != (fr[i] >= 0.0))
        rate = f32(zc / 399.0)
        e = sum(v * v for v in fr)
        if e > 1e-8:
            best, lag = 0.0, None
            for L in range(48, 230):
                r = sum(fr[i] * fr[i + L] for i in range(0, 400 - L)) / e
                if r > best:
                    best, lag = r, L
            if lag is not None and best >= 0.25:
                pitch.add(f32(f32(16000.0 / lag) / 400.0))
        voiced += 1
        zcr.add(rate)
        y = [f32(fr[i] * win[i]) for i in range(400)]
        powers = []
        total = 0.0
        for c in coef:
            s1 = s2 = 0.0
            for v in y:
                s = f32(f32(f32(c * s1) + v) - s2)
                s2, s1 = s1, s
            p = f32(f32(f32(s1 * s1) + f32(s2 * s2)) - f32(f32(c * s1) * s2))
            p = max(p, 0.0)
            p = max(p, f32(1e-12))
            powers.append(p)
            total = f32(total + p)
        total = max(total, f32(1e-12))
        logs = [f32(math.log(max(f32(p / total), f32(1e-9)))) for p in powers]
        for j in range(1, 33):
            acc = 0.0
            for k in range(64):
                acc += logs[k] * math.cos(((k + 0.5) * (j * math.pi)) * 0.015625)
            cep[j - 1].add(f32(acc))
    assert voiced >= 8
    v = [f32(m.mean()) for m in cep] + [f32(m.std()) for m in cep]
    v += [f32(min(pitch.mean(), 1.5)), f32(min(pitch.std(), 1.0)), f32(zcr.mean()), f32(zcr.std()),
          f32(min(voiced / 500.0, 1.0))]
    norm = f32(math.sqrt(sum(e * e for e in v)))
    if norm > 1e-6:
        v = [f32(e / norm) for e in v]
    return v, voiced, pitch.n


def main():
    x = golden_signal()
    q = quality(x)
    print('quality:')
    for key in ('duration', 'rms', 'peak', 'voiced_ratio', 'clipping_ratio', 'gate', 'voiced'):
        print(f'  {key} = {q[key]!r}')
    v, voiced, pitched = embedding(x)
    print(f'embedding: voiced frames {voiced}, frames with pitch {pitched}')
    print('  first 8:', ', '.join(repr(e) for e in v[:8]))
    print('  64..68:', ', '.join(repr(e) for e in v[64:]))


if __name__ == '__main__':
    main()
