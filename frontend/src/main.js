import './styles/index.css';
import { createApp } from './app.js';

createApp({ win: window, root: document.getElementById('app') }).start();
