// Runs the original TensorFlow.js graph model on the pure-JavaScript CPU backend and writes its three
// outputs as raw little-endian float32 files. The converted ONNX network is tested against these.
//
//   node reference.js MODEL_DIR WINDOWS_F32 OUT_DIR
//
// MODEL_DIR holds model.json and its weight files. WINDOWS_F32 is a whole number of windows of 43844
// float32 samples; all of them run as one batch. OUT_DIR receives contours.f32, frames.f32 and
// onsets.f32, each batch-major in the model's own row-major layout.
'use strict';

const fs = require('fs');
const path = require('path');
const tf = require('@tensorflow/tfjs');

const WINDOW = 43844;
// The graph model's output tensors and the files they go to.
const OUTPUTS = [
  ['Identity:0', 'contours.f32'],
  ['Identity_1:0', 'frames.f32'],
  ['Identity_2:0', 'onsets.f32'],
];

function loadHandler(modelDir) {
  const json = JSON.parse(fs.readFileSync(path.join(modelDir, 'model.json'), 'utf8'));
  const weightSpecs = [];
  const buffers = [];
  for (const group of json.weightsManifest) {
    weightSpecs.push(...group.weights);
    for (const file of group.paths) buffers.push(fs.readFileSync(path.join(modelDir, file)));
  }
  const all = Buffer.concat(buffers);
  const weightData = all.buffer.slice(all.byteOffset, all.byteOffset + all.byteLength);
  return tf.io.fromMemory({
    modelTopology: json.modelTopology,
    weightSpecs,
    weightData,
    format: json.format,
    generatedBy: json.generatedBy,
    convertedBy: json.convertedBy,
    signature: json.signature,
    userDefinedMetadata: json.userDefinedMetadata,
  });
}

async function main() {
  const [modelDir, windowsFile, outDir] = process.argv.slice(2);
  if (!outDir) throw new Error('usage: node reference.js MODEL_DIR WINDOWS_F32 OUT_DIR');
  await tf.setBackend('cpu');
  await tf.ready();

  const raw = fs.readFileSync(windowsFile);
  if (raw.byteLength === 0 || raw.byteLength % (WINDOW * 4) !== 0)
    throw new Error(`${windowsFile}: not a whole number of ${WINDOW}-sample windows`);
  const samples = new Float32Array(raw.buffer.slice(raw.byteOffset, raw.byteOffset + raw.byteLength));
  const batch = samples.length / WINDOW;

  const model = await tf.loadGraphModel(loadHandler(modelDir));
  const input = tf.tensor3d(samples, [batch, WINDOW, 1]);
  const results = model.execute(input, OUTPUTS.map(([name]) => name));
  for (let i = 0; i < OUTPUTS.length; ++i) {
    const data = results[i].dataSync();
    fs.writeFileSync(path.join(outDir, OUTPUTS[i][1]), Buffer.from(data.buffer, data.byteOffset, data.byteLength));
  }
}

main().catch((err) => {
  console.error(err && err.stack ? err.stack : String(err));
  process.exit(1);
});
