// Carousel sample: listens to the "ticker" stream-event object that the
// carousel carries and shows what each event says.
var KEY_RED = 403, KEY_GREEN = 404;

function status(text) {
  document.getElementById('status').innerHTML = text;
}

function onTicker(e) {
  if (e.status === 'trigger') {
    status(e.name + ': ' + e.text);
  } else {
    status('stream events stopped (' + e.status + ')');
  }
}

function start() {
  try {
    var app = document.getElementById('appmgr').getOwnerApplication(document);
    app.show();
    app.privateData.keyset.setValue(0x1 | 0x2);
  } catch (err) { /* not on a receiver */ }
  var video = document.getElementById('video');
  try {
    video.bindToCurrentChannel();
    video.addStreamEventListener('events/ticker', 'start', onTicker);
    video.addStreamEventListener('events/ticker', 'news', onTicker);
  } catch (err) {
    status('no broadcast video here');
  }
  document.addEventListener('keydown', function (e) {
    if (e.keyCode === KEY_RED) {
      var p = document.getElementById('panel');
      p.className = p.className === 'hidden' ? '' : 'hidden';
    } else if (e.keyCode === KEY_GREEN) {
      status('');
    }
  }, false);
}
