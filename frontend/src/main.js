import './styles/index.css';
import { createApp } from './app.js';
import { startMotion } from './motion.js';

startMotion({ win: window });
createApp({ win: window, root: document.getElementById('app') }).start();
