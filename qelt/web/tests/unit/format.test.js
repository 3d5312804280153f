import { describe, expect, it } from 'vitest';
import { quantLabel, formatSize, formatDuration, displayName, nodeName, modelSubtitle, problemAge, isRecommended, engineState, engineStateText } from '../../src/lib/format.js';

describe('formatSize', () => {
  it.each([
    [0, '0.0 MB'],
    [830_000_000, '830.0 MB'],
    [999_999_999, '1000.0 MB'],
    [1_000_000_000, '1.0 GB'],
    [4_683_073_536, '4.7 GB'],
  ])('%d bytes is %s', (bytes, text) => expect(formatSize(bytes)).toBe(text));
});

describe('formatDuration', () => {
  it.each([
    [0, '0 s'],
    [59, '59 s'],
    [60, '1 min'],
    [61, '2 min'],
    [3540, '59 min'],
    [3541, '1 h 0 min'],
    [3600, '1 h 0 min'],
    [7261, '2 h 2 min'],
  ])('%d s is %s', (seconds, text) => expect(formatDuration(seconds)).toBe(text));
});

describe('quantLabel', () => {
  it.each([
    ['Model-Q4_K_M.gguf', 'Q4_K_M'],
    ['model.iq3_xxs.gguf', 'IQ3_XXS'],
    ['model_Q8_0.gguf', 'gguf'],
    ['llama-7b.gguf', 'gguf'],
    ['gemma-BF16.gguf', 'BF16'],
    ['gemma-f16.gguf', 'F16'],
    ['phi-F32-final.gguf', 'F32'],
    ['qwen-Q5_K_S-Q8_0.gguf', 'Q5_K_S'],
    ['QQ4.gguf', 'gguf'],
    ['x-q6_k.gguf', 'Q6_K'],
    ['', 'gguf'],
    ['ggml-small.en.bin', 'ggml'],
    ['whisper-small-q5_1.bin', 'Q5_1'],
  ])('%s gives %s', (name, label) => expect(quantLabel(name)).toBe(label));
});

describe('displayName and nodeName', () => {
  it.each([
    [{ alias: 'chat.gguf', model_name: 'x.gguf' }, 'chat.gguf'],
    [{ alias: null, model_name: 'Llama-3B.GGUF' }, 'Llama-3B'],
    [{ alias: null, model_name: 'Llama-3B.gguf' }, 'Llama-3B'],
    [{ alias: null, model_name: 'weights.gguf.bak' }, 'weights.gguf.bak'],
    [{ alias: '', model_name: 'a.gguf' }, ''],
  ])('%o is shown as %s', (model, text) => expect(displayName(model)).toBe(text));

  it.each([
    ['ab12cd34', '', 'node-AB12'],
    ['ab12cd34', null, 'node-AB12'],
    ['ab12cd34', '   ', '   '],
    ['ab12cd34', 'studio', 'studio'],
    ['x9', undefined, 'node-X9'],
  ])('%s with name %o is %s', (id, name, text) => expect(nodeName(id, name)).toBe(text));
});

describe('modelSubtitle', () => {
  const model = { model_name: 'Llama-Q4_K_M.gguf', alias: 'llama', installed: true, serving: true, progress: null, size_bytes: 2_019_377_152, context: 8192, state: 'ready' };
  it.each([
    ['short form is the quantisation word', model, false, 'Q4_K_M'],
    ['detail adds size, context and state while serving', model, true, 'Q4_K_M · 2.0 GB · 8K context · ready'],
    ['context and state only while serving', { ...model, serving: false }, true, 'Q4_K_M · 2.0 GB'],
    ['nothing for zero size or context', { ...model, size_bytes: 0, context: 0, state: '' }, true, 'Q4_K_M'],
    ['progress in both forms', { ...model, progress: { stage: 'downloading', pct: 42, bytes_per_sec: 12_500_000, eta_secs: 95 } }, false, 'Q4_K_M · downloading 42%'],
    ['progress with speed and time left', { ...model, progress: { stage: 'downloading', pct: 42, bytes_per_sec: 12_500_000, eta_secs: 95 } }, true, 'Q4_K_M · downloading 42% · 12.5 MB/s · 2 min left'],
    ['progress without speed or time', { ...model, progress: { stage: 'verifying', pct: 100, bytes_per_sec: null, eta_secs: 0 } }, true, 'Q4_K_M · verifying 100%'],
  ])('%s', (_, m, detail, text) => expect(modelSubtitle(m, detail)).toBe(text));

  it('names the retry time rounded up to the minute', () => {
    const at = new Date(2026, 11, 26, 14, 3, 10).getTime() / 1000;
    const expected = new Date(2026, 11, 26, 14, 4, 0).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
    expect(modelSubtitle({ ...model, retry_at: at }, true)).toBe(`Q4_K_M · download retries at ${expected}`);
    expect(modelSubtitle({ ...model, retry_at: at }, false)).toBe('Q4_K_M');
  });
});

describe('problemAge', () => {
  const now = 1_000_000_000_000;
  it.each([
    [now / 1000 + 10, '0s ago'],
    [now / 1000 - 59, '59s ago'],
    [now / 1000 - 60, '1m ago'],
    [now / 1000 - 3599, '59m ago'],
    [now / 1000 - 3600, '1h ago'],
    [now / 1000 - 86399, '23h ago'],
    [now / 1000 - 86400 * 3, '3d ago'],
  ])('at %d', (at, text) => expect(problemAge(now, at)).toBe(text));
});

describe('isRecommended', () => {
  it.each([
    ['Gemma 4 XS', true],
    ['gemma-4-extra-small', true],
    ['Gemma4 Extra Small', true],
    ['Gemma 4', false],
    ['Gemma 3 XS', false],
    ['XS Llama', false],
  ])('%s', (name, yes) => expect(isRecommended({ display_name: name })).toBe(yes));
});

describe('engineState', () => {
  const served = { pipeline_id: 'p', alias: 'chat', model_name: 'chat.gguf', installed: true, serving: true, progress: null, port: 8101 };
  const status = (engines) => ({ engines });
  it.each([
    ['serving while its engine runs', status([{ kind: 'llm', running: true, models: ['chat'] }]), served, 'serving (on port 8101)'],
    ['stopped when the engine has stopped', status([{ kind: 'llm', running: false, models: ['chat'] }]), served, 'stopped (engine stopped)'],
    ['stopped when no engine holds it', status([{ kind: 'llm', running: true, models: ['other'] }]), served, 'stopped (engine stopped)'],
    ['stopped without any engine', status([]), served, 'stopped (engine stopped)'],
    ['starting while the model loads', status([{ kind: 'llm', running: true, models: ['chat'] }]), { ...served, state: 'loading' }, 'starting (loading the model)'],
    ['crash loop with its reason', status([{ kind: 'llm', running: false, models: ['chat'], crash_loop: { reason: 'exited with status 1' } }]), served, 'crash loop (exited with status 1)'],
    ['nothing for a model not served', status([]), { ...served, serving: false }, ''],
    ['nothing while downloading', status([]), { ...served, progress: { stage: 'downloading', pct: 3 } }, ''],
  ])('%s', (_, s, m, text) => expect(engineStateText(engineState(s, m))).toBe(text));
});
