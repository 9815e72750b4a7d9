export { errorText } from '../../../framework/js/index';
