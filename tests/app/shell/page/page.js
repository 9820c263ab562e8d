// Notes what the page's policy let through, for the window tests to read.
window.selfRan = true;
window.images = {};
document.addEventListener('DOMContentLoaded', () => {
  for (const image of document.images) {
    const note = (state) => { window.images[image.id] = state; };
    if (image.complete) note(image.naturalWidth > 0 ? 'loaded' : 'blocked');
    image.addEventListener('load', () => note('loaded'));
    image.addEventListener('error', () => note('blocked'));
  }
});
