import mark from '../assets/quorvane-mark-white.svg';

export default mark;
